/*
 * Counts directory entries under /proc/self, skipping dot names. The descriptor count includes the
 * one opendir holds open meanwhile; an unreadable folder gives 0.
 */
#include "support/process_counts.h"

#include <dirent.h>

namespace test_support {
namespace {

int count_entries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

}  // namespace

int thread_count() { return count_entries("/proc/self/task"); }
int descriptor_count() { return count_entries("/proc/self/fd"); }

}  // namespace test_support
