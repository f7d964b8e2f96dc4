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

// The hidden names of the replace protocol (see replace.h): each kind of
// file a job makes, or moves aside, before it is whole or in place. Every
// one is ".PREFIX-KEY.tmp" in the folder of the catalog it belongs to, KEY
// the number of the catalog's name (namekey; for convert -o, of the new
// file's name), so that the next job finds what a killed one left from the
// name alone, whatever the file system's inode numbers do meanwhile.
enum class hidden {
    newcatalog,  // ".qx12": the new catalog while it is written; after an
                 // exchange of names, the old file under it
    backupcopy,  // ".qx10": a copy that becomes NAME.BAK (no hard links)
    restorecopy, // ".qxr": a copy of the backup that a restore puts in place
    newout,      // ".qx12o": the new file of convert -o (no unnamed files)
    aside,       // ".qxa": the file that leaves the catalog's name where names
                 // cannot be exchanged, until the new one has the name
};
// The hidden name of `kind` for the file named `leaf` (no folder).
std::string hiddenname(hidden kind, const std::string& leaf);
// The same with the folder of `path` in front, as it is shown.
std::string hiddenpath(hidden kind, const std::string& path);
// What earlier versions called the new catalog while it was written: keyed
// by the backup's inode. Still looked for, so that what they left is
// tidied too.
std::string legacynewname(unsigned long long ino);

// A number for a name, the same for the same bytes (FNV-1a).
unsigned long long namekey(const std::string& name);

} // namespace convert
