#pragma once
// What this process holds now, read from /proc/self: for tests that check
// that nothing of a run stays behind.

#include <dirent.h>

#include <cstddef>

namespace kovrel::test {

// Entries of a folder of /proc/self.
inline size_t count_entries(const char* path) {
    size_t count = 0;
    if (DIR* folder = opendir(path)) {
        while (const dirent* entry = readdir(folder))
            if (entry->d_name[0] != '.') ++count;
        closedir(folder);
    }
    return count;
}

inline size_t open_descriptors() {
    return count_entries("/proc/self/fd");
}

inline size_t threads() {
    return count_entries("/proc/self/task");
}

}  // namespace kovrel::test
