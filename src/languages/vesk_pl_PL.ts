<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pl_PL">
<context>
    <name>Updater_Changelog_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Vesknet IM update</source>
        <translation>Aktualizacja komunikatora Vesknet</translation>
    </message>
    <message>
        <source>Vesknet instant messenger update is available. Do you wish to download it now?</source>
        <translation>Są dostępne aktualizacje dla komunikatora Vesknet. Czy chcesz pobrać je teraz?</translation>
    </message>
    <message>
        <source>Show changelog</source>
        <translation>Pokaż listę zmian</translation>
    </message>
    <message>
        <source>Download now</source>
        <translation>Pobierz teraz</translation>
    </message>
    <message>
        <source>Download later</source>
        <translation>Pobierz później</translation>
    </message>
</context>
<context>
    <name>Updater_Download_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Vesknet IM update</source>
        <translation>Aktualizacja komunikatora Vesknet</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Pobieranie...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Anuluj</translation>
    </message>
</context>
<context>
    <name>Updater_Install_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Vesknet IM update</source>
        <translation>Aktualizacja komunikatora Vesknet</translation>
    </message>
    <message>
        <source>Installing...</source>
        <translation>Instalacja...</translation>
    </message>
</context>
<context>
    <name>Updater_Summary_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Installation complete</source>
        <translation>Aktualizacje zainstalowane pomyślnie</translation>
    </message>
    <message>
        <source>To complete the update process please restart Vesknet instant messenger.</source>
        <translation>By zakończyć proces instalacji należy uruchomić ponownie komunikator.</translation>
    </message>
    <message>
        <source>View details</source>
        <translation>Pokaż szczegóły</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Zamknij</translation>
    </message>
</context>
<context>
    <name>VeskDownloadDialog</name>
    <message>
        <source>Update</source>
        <translation type="unfinished"></translation>
    </message>
</context>
<context>
    <name>translation</name>
    <message>
        <source>No updates available.</source>
        <translation>Brak nowych aktualizacji.</translation>
    </message>
    <message>
        <source>Detected symlinks to qt library. Aborting updater!</source>
        <translation>Wykryto dowiązania symboliczne do biblioteki Qt. Aktualizacja przerwana!</translation>
    </message>
    <message>
        <source>Update</source>
        <comment>program update</comment>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Couldn&apos;t connect to update server. Check your internet connection.</source>
        <translation>Nie można nawiązać połączenie z serwerem aktualizacji. Sprawdź swoje połączenie internetowe.</translation>
    </message>
    <message>
        <source>An error occured while comunicating update server. Check your internet connection.</source>
        <translation>Wystąpił błąd podczas komunikacji z serwerem aktualizacji. Sprawdź swoje połączenie internetowe.</translation>
    </message>
    <message>
        <source>Check updates</source>
        <translation>Sprawdź aktualizacje</translation>
    </message>
    <message>
        <source>Installing package %1:</source>
        <comment>status information about currently installed package</comment>
        <translation>Zainstalowano pakiet %1:</translation>
    </message>
    <message>
        <source>Failed installing package </source>
        <translation>Błąd podczas instalowania paczki </translation>
    </message>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Rollback update</source>
        <comment>restoring application to state before installing update</comment>
        <translation>Cofanie akutalizacji</translation>
    </message>
    <message>
        <source>An error occured while rolling back update progress. Software may not work properly. Try reinstalling whole application</source>
        <translation>Wystąpił bład podczas cofania procesu aktualizacji. Oprogramowanie może nie działać poprawnie. Zalecamy ręczną instalację najnowszej wersji komunikatora Vesknet ze strony https://vesknet.example/</translation>
    </message>
    <message>
        <source>Cannot run update!</source>
        <translation>Nie można przeprowadzić aktualizacji!</translation>
    </message>
    <message>
        <source>Unable to open update archive</source>
        <translation>Nie udało się zaktualizować archiwum</translation>
    </message>
    <message>
        <source>Cannot read file from archive!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Wrong project!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Wrong name!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Wrong type!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot extract update file (%1)!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot create file %1 (%2)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot copy file %1 to %2!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Show changelog</source>
        <translation>Pokaż listę zmian</translation>
    </message>
    <message>
        <source>Hide changelog</source>
        <translation>Ukryj listę zmian</translation>
    </message>
    <message>
        <source>Installation failed</source>
        <translation>Aktualizacja nie powiodła się</translation>
    </message>
    <message>
        <source>Please reinstall application with package from official web page</source>
        <translation>Prosze pobrać i zainstalować vesk ze strony https://vesknet.example/</translation>
    </message>
    <message>
        <source>Refusing to store the package of %1 outside the download directory: %2</source>
        <translation>Odmowa zapisu pakietu %1 poza katalogiem pobierania: %2</translation>
    </message>
    <message>
        <source>The download directory %1 is not safe to use</source>
        <translation>Katalog pobierania %1 nie jest bezpieczny</translation>
    </message>
    <message>
        <source>The server answered %1 %2 for %3</source>
        <translation>Serwer odpowiedział %1 %2 na żądanie %3</translation>
    </message>
    <message>
        <source>Update manifest %1 is missing or damaged!</source>
        <translation>Brak manifestu aktualizacji %1 lub jest on uszkodzony!</translation>
    </message>
    <message>
        <source>Cannot back up file %1 (%2)</source>
        <translation>Nie można utworzyć kopii zapasowej pliku %1 (%2)</translation>
    </message>
    <message>
        <source>Cannot install %1 outside the installation root %2!</source>
        <translation>Nie można zainstalować %1 poza katalogiem instalacji %2!</translation>
    </message>
    <message>
        <source>The backups of the replaced files are kept in %1</source>
        <translation>Kopie zastąpionych plików pozostały w %1</translation>
    </message>
    <message>
        <source>The previous update was interrupted. The previous version has been restored.</source>
        <translation>Poprzednia aktualizacja została przerwana. Przywrócono poprzednią wersję.</translation>
    </message>
    <message>
        <source>%1 of %2</source>
        <translation>%1 z %2</translation>
    </message>
    <message>
        <source>, %1 left</source>
        <translation>, zostało %1</translation>
    </message>
    <message>
        <source>There is not enough free space in %1: %2 are needed, %3 are free.</source>
        <translation>Za mało wolnego miejsca w %1: potrzeba %2, wolne %3.</translation>
    </message>
    <message>
        <source>%1 could not be downloaded after %2 attempts: %3</source>
        <translation>Nie udało się pobrać %1 po %2 próbach: %3</translation>
    </message>
    <message>
        <source>The server sent more than the %1 bytes it announced for %2</source>
        <translation>Serwer przysłał więcej niż zapowiedziane %1 bajtów pliku %2</translation>
    </message>
    <message>
        <source>The connection ended after %1 of %2 bytes</source>
        <translation>Połączenie zakończyło się po %1 z %2 bajtów</translation>
    </message>
    <message>
        <source>No data arrived for %1 s</source>
        <translation>Brak danych od %1 s</translation>
    </message>
    <message>
        <source>The package %1 changed on the server during the download</source>
        <translation>Pakiet %1 zmienił się na serwerze w trakcie pobierania</translation>
    </message>
    <message>
        <source>The package is not signed.</source>
        <translation>Pakiet nie jest podpisany.</translation>
    </message>
    <message>
        <source>The signature of the package is not valid.</source>
        <translation>Podpis pakietu jest nieprawidłowy.</translation>
    </message>
    <message>
        <source>The package is signed for another component or version (%1).</source>
        <translation>Pakiet jest podpisany dla innego komponentu lub innej wersji (%1).</translation>
    </message>
    <message>
        <source>The package is signed with key %1, which is not among the trusted update keys.</source>
        <translation>Pakiet jest podpisany kluczem %1, którego nie ma wśród zaufanych kluczy aktualizacji.</translation>
    </message>
    <message>
        <source>The package has a legacy signature of the whole file (algorithm Ed), which is no longer accepted.</source>
        <translation>Pakiet ma przestarzały podpis całego pliku (algorytm Ed), który nie jest już akceptowany.</translation>
    </message>
    <message>
        <source>The update %1 %2 is not newer than the installed version %3</source>
        <translation>Aktualizacja %1 %2 nie jest nowsza niż zainstalowana wersja %3</translation>
    </message>
    <message>
        <source>Another update is in progress.</source>
        <translation>Trwa już inna aktualizacja.</translation>
    </message>
    <message>
        <source>%1 is not a directory of your own: it is a symbolic link, another kind of file or another user&apos;s. The updater leaves it as it is; remove it and start the update again.</source>
        <translation>%1 nie jest Twoim katalogiem: jest dowiązaniem symbolicznym, plikiem innego rodzaju albo należy do innego użytkownika. Aktualizator pozostawia go bez zmian; usuń go i uruchom aktualizację ponownie.</translation>
    </message>
    <message>
        <source>The updated messenger could not be started: %1</source>
        <translation>Nie można uruchomić zaktualizowanego komunikatora: %1</translation>
    </message>
    <message>
        <source>The updated messenger did not finish its start within %1 s and was stopped.</source>
        <translation>Zaktualizowany komunikator nie zakończył uruchamiania w ciągu %1 s i został zatrzymany.</translation>
    </message>
    <message>
        <source>The updated messenger printed far more than expected and was stopped.</source>
        <translation>Zaktualizowany komunikator wypisał znacznie więcej, niż oczekiwano, i został zatrzymany.</translation>
    </message>
    <message>
        <source>The updated messenger did not start: it was ended by signal %1.</source>
        <translation>Zaktualizowany komunikator się nie uruchomił: został zakończony sygnałem %1.</translation>
    </message>
    <message>
        <source>The updated messenger did not start: it ended with status %1.</source>
        <translation>Zaktualizowany komunikator się nie uruchomił: zakończył się z kodem %1.</translation>
    </message>
    <message>
        <source>The updated messenger started but did not report its components.</source>
        <translation>Zaktualizowany komunikator uruchomił się, ale nie podał swoich składników.</translation>
    </message>
    <message>
        <source>The updated messenger does not report %1 after version %2 of it was installed, so the update would be offered again.</source>
        <translation>Zaktualizowany komunikator nie podaje składnika %1 po zainstalowaniu jego wersji %2, więc aktualizacja byłaby proponowana ponownie.</translation>
    </message>
    <message>
        <source>The updated messenger still reports version %1 of %2 after %3 was installed, so the update would be offered again.</source>
        <translation>Zaktualizowany komunikator nadal podaje wersję %1 składnika %2 po zainstalowaniu wersji %3, więc aktualizacja byłaby proponowana ponownie.</translation>
    </message>
    <message>
        <source>Checking that the updated messenger starts</source>
        <translation>Sprawdzanie, czy zaktualizowany komunikator się uruchamia</translation>
    </message>
    <message>
        <source>The update %1 has the version %2, which cannot be ordered</source>
        <translation>Aktualizacja %1 ma wersję %2, której nie można uporządkować</translation>
    </message>
    <message>
        <source>The installed version %1 of %2 cannot be ordered against the update %3</source>
        <translation>Zainstalowanej wersji %1 składnika %2 nie można porównać z aktualizacją %3</translation>
    </message>
    <message>
        <source>The delta package patches %1, which is missing or not a regular file.</source>
        <translation>Pakiet różnicowy łata plik %1, którego brak lub który nie jest zwykłym plikiem.</translation>
    </message>
    <message>
        <source>The delta package patches %1, which is too large to be patched.</source>
        <translation>Pakiet różnicowy łata plik %1, który jest zbyt duży, by go łatać.</translation>
    </message>
    <message>
        <source>The delta package patches %1, which cannot be read (%2).</source>
        <translation>Pakiet różnicowy łata plik %1, którego nie można odczytać (%2).</translation>
    </message>
    <message>
        <source>The installed file %1 is not the one the delta package was made from.</source>
        <translation>Zainstalowany plik %1 nie jest tym, z którego zbudowano pakiet różnicowy.</translation>
    </message>
    <message>
        <source>The delta package names no valid hash for %1.</source>
        <translation>Pakiet różnicowy nie podaje poprawnego skrótu pliku %1.</translation>
    </message>
    <message>
        <source>The patch of %1 in the delta package cannot be applied (%2).</source>
        <translation>Nie można zastosować łatki pliku %1 z pakietu różnicowego (%2).</translation>
    </message>
    <message>
        <source>The patch of %1 does not give the file the delta package names.</source>
        <translation>Łatka pliku %1 nie daje pliku, który podaje pakiet różnicowy.</translation>
    </message>
    <message>
        <source>The delta package of %1 installs over version %2, not over the installed version %3.</source>
        <translation>Pakiet różnicowy %1 instaluje się na wersję %2, a nie na zainstalowaną wersję %3.</translation>
    </message>
    <message>
        <source>The package patches %1, but it is not a delta package.</source>
        <translation>Pakiet łata plik %1, choć nie jest pakietem różnicowym.</translation>
    </message>
    <message>
        <source>The package is a delta package from version %1, offered as a whole package.</source>
        <translation>Pakiet jest pakietem różnicowym od wersji %1, oferowanym jako pełny pakiet.</translation>
    </message>
    <message>
        <source>The package is not a delta package from version %1.</source>
        <translation>Pakiet nie jest pakietem różnicowym od wersji %1.</translation>
    </message>
</context>
</TS>
