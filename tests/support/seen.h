// A file as the system sees it, for the checks of tests: stat(2) on Linux;
// on Windows what its handle says (the C library's stat has no inode,
// owner or count of names there).
#pragma once

#include "platform/files.h"

#include <cstdint>
#include <string>
#include <sys/stat.h>

namespace testcat {

struct tseen {
    uint64_t ino = 0, nlink = 0;
    unsigned uid = 0, gid = 0, mode = 0; // mode: the permission bits and set-ID bits
};

inline bool seen(const std::string& path, tseen& s) {
#ifdef _WIN32
    files::fileid id;
    if (!files::identify(path, id).ok())
        return false;
    s = {id.ino, id.nlink, id.uid, id.gid, id.mode};
#else
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return false;
    s = {uint64_t(st.st_ino), uint64_t(st.st_nlink), unsigned(st.st_uid), unsigned(st.st_gid),
         unsigned(st.st_mode & 07777)};
#endif
    return true;
}

inline tseen seen(const std::string& path) {
    tseen s;
    (void)seen(path, s);
    return s;
}

} // namespace testcat
