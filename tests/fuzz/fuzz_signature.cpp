// The readers of minisign's signature and public-key files and the verifier of a package's
// signature, on bytes from the network: a file that is read is written back to one that reads
// the same, and only the trusted key's signature of the sample package with its comment passes.
#include "FuzzExpect.h"
#include "SampleSignature.h"

#include "package/Blake2bHash.h"
#include "package/MinisignPublicKey.h"
#include "package/MinisignSignature.h"
#include "package/PackageSignature.h"
#include "package/TrustedKeys.h"

#include <memory>

namespace {

std::unique_ptr<TrustedKeys> keys;
MinisignPublicKey key;
QByteArray packageHash;

void readSignature(const QByteArray &input, MinisignSignature &signature, bool &read)
{
    read = MinisignSignature::parse(input, signature);
    if (!read)
        return;
    const QByteArray written = signature.toFile();
    MinisignSignature again;
    fuzzExpect(MinisignSignature::parse(written, again) && again.toFile() == written,
               "a signature that was read is written as one that reads the same");
    // With "\n" line ends and a final one, nothing of the file may be lost or read loosely.
    if (input.endsWith('\n') && !input.contains('\r'))
        fuzzExpect(written == input, "a signature file is written back byte for byte");
}

void readPublicKey(const QByteArray &input)
{
    MinisignPublicKey read;
    if (!MinisignPublicKey::parse(input, read))
        return;
    fuzzExpect(read.keyId.size() == MinisignPublicKey::KeyIdSize &&
                   read.key.size() == MinisignPublicKey::KeySize,
               "a public key has its sizes");
    MinisignPublicKey again;
    fuzzExpect(MinisignPublicKey::parse(read.toFile(), again) && again.keyId == read.keyId &&
                   again.key == read.key,
               "a public key that was read is written as one that reads the same");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzzExpect(MinisignPublicKey::parse(SampleSignature::publicKeyFile(), key),
               "the trusted key is read");
    keys = std::make_unique<TrustedKeys>();
    keys->add(key);
    Blake2bHash hash;
    hash.add(SampleSignature::package());
    packageHash = hash.result();
    fuzzExpect(!PackageSignature::verify(packageHash, SampleSignature::signatureFile(), *keys,
                                         SampleSignature::comment()),
               "the sample signature is accepted");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    MinisignSignature signature;
    bool read = false;
    readSignature(input, signature, read);
    readPublicKey(input);
    const PackageFailure failure =
        PackageSignature::verify(packageHash, input, *keys, SampleSignature::comment());
    if (failure) {
        fuzzExpect(!failure.message().isEmpty(), "a refusal says why");
        return 0;
    }
    fuzzExpect(read && signature.algorithm == MinisignSignature::Hashed &&
                   signature.keyId == key.keyId &&
                   signature.trustedComment == SampleSignature::comment().toUtf8() &&
                   input.size() <= PackageSignature::MaxFileSize,
               "only the trusted key's signature of the package and its comment is accepted");
    return 0;
}
