#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace client::log {

// A zip archive built in memory: each entry deflated, names in UTF-8, the current local time
// as every entry's time. What any standard unzip opens; no zip64, so each entry and the whole
// archive stay far below 4 GiB.
class ZipWriter {
  public:
    // Throws std::invalid_argument for an empty or absolute name or one with "..", and
    // std::runtime_error when compression fails.
    void add(std::string_view name, std::string_view data);

    // The finished archive; the writer can take no more entries afterwards.
    std::string finish();

  private:
    struct Entry {
        std::string name;
        unsigned long crc = 0;
        std::size_t size = 0, packed = 0, offset = 0;
    };
    std::string out_;
    std::vector<Entry> entries_;
    bool finished_ = false;
};

}  // namespace client::log
