/*
 * Compares whole comm lines under /proc/self/task with the name. Linux keeps only 15 bytes of a
 * thread name, so a longer argument matches nothing.
 */
#include <dirent.h>

#include <fstream>

#include "support/thread_names.h"

namespace test_support {

int count_threads_named(const std::string& name) {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* e = readdir(dir)) {
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            if (std::getline(comm, line) && line == name) ++count;
        }
        closedir(dir);
    }
    return count;
}

}  // namespace test_support
