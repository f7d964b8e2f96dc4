// The names a job gives files: the backup beside a catalog, the hidden
// names of what it writes before it is whole, and the file in a folder held
// open that every job works on.
#pragma once

#include "platform/files.h"

#include "platform/text/i18n.h"

#include <string>

namespace convert {

inline constexpr char bakexists[] = N_("The backup file already exists");
// What stands at NAME.BAK with the old bytes but is not the catalog's own.
std::string notownbackup(const std::string& bakname);

// A file named in a folder held open (dir, from files::opendir, or
// files::cwd): every name a job uses is looked up in that folder, so that a
// folder of the path swapped for a symbolic link meanwhile leads nowhere
// else. `path` is the file as the user named it, for what is said.
struct tplace {
    int dir = files::cwd;
    std::string name; // in dir: no '/'
    std::string path;
    // The path of another name in the same folder.
    std::string pathof(const std::string& other) const;
};

// NAME.QX -> NAME.BAK: the extension QX (any case) becomes BAK, in the case
// of the letters it replaces; a name without that extension gets ".BAK".
std::string bakname(const std::string& name);
// The path of the backup of the catalog at path `name`, in its folder.
std::string backupof(const std::string& name);

// The hidden temporary name of the new catalog while it is written; `ino`
// is the inode of the backup.
std::string tempname(const std::string& dir, unsigned long long ino);
// The hidden temporary name of a backup copy (file systems without hard
// links); `ino` is the inode of the catalog.
std::string copyname(const std::string& dir, unsigned long long ino);

// The hidden name of the copy that a restore puts in place, keyed by the
// catalog's name; and that of the file that convertto writes where the file
// system has no unnamed files, keyed by the new file's name.
std::string restorename(const std::string& name);
std::string outname(const std::string& out);

// A hidden name, in the folder of the files it belongs to, for a file of a
// job of `kind` ("qx12": the new catalog, "qx10": a backup copy, "qxr": the
// copy a restore puts in place, "qx12o": a new file of convertto), by the
// number it is kept for (an inode, or the key of a name).
std::string hiddenname(const char* kind, unsigned long long key);
// A number for a name, the same for the same bytes (FNV-1a).
unsigned long long namekey(const std::string& name);

} // namespace convert
