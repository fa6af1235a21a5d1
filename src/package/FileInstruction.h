#pragma once

#include <string>

// One instruction of a package manifest in record form; kept for callers of the package model.
class FileInstruction
{
public:
    enum type_e { Backup = 0, Add = 1, Remove = 2 };

    FileInstruction(type_e type, const std::string &filename, const std::string &path);

    type_e getType() const { return type; }
    const std::string &getFilename() const { return filename; }
    const std::string &getPath() const { return path; }

private:
    type_e type;
    std::string filename;
    std::string path;
};
