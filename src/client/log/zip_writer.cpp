/*
 * Builds a zip archive in one growing string. Each added entry is checked, compressed and appended
 * at once as a local header, name and packed bytes, while its sizes, checksum and offset are kept
 * aside. Finishing turns those notes into the central directory and end record and hands the
 * string over, so it comes once, after the last entry.
 */
#include "client/log/zip_writer.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "client/log/local_time.h"

namespace client::log {
namespace {

constexpr std::uint16_t VERSION_NEEDED = 20;  // deflate
constexpr std::uint16_t FLAG_UTF8 = 0x0800;
constexpr std::uint16_t METHOD_DEFLATE = 8;

// Zip fields are little-endian whatever the machine: put32 of 0x04034b50 writes the bytes 50 4b 03
// 04.
void put16(std::string& out, unsigned value) {
    out += static_cast<char>(value & 0xff);
    out += static_cast<char>((value >> 8) & 0xff);
}
void put32(std::string& out, unsigned long value) {
    put16(out, value & 0xffff);
    put16(out, (value >> 16) & 0xffff);
}

// MS-DOS date and time, local, two-second steps.
std::pair<unsigned, unsigned> dos_now() {
    // 2024-03-15 13:45:30 gives time 13<<11 | 45<<5 | 15 = 0x6daf and date 44<<9 | 3<<5 | 15 =
    // 0x586f; DOS years count from 1980, tm_year from 1900.
    const std::tm local = local_now();
    const unsigned time = (local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2);
    const unsigned date = ((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday;
    return {time, date};
}

std::string deflate_raw(std::string_view data) {
    z_stream stream{};
    // Negative window bits: raw deflate, which is what a zip entry holds.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("zip: deflate could not start");
    // deflateBound gives room for the worst case, so one deflate call with Z_FINISH can take all
    // the input and end the stream; any status but Z_STREAM_END is a failure.
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    const auto written = stream.total_out;
    deflateEnd(&stream);
    if (status != Z_STREAM_END) throw std::runtime_error("zip: deflate failed");
    out.resize(written);
    return out;
}

bool safe_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find(':') != std::string_view::npos)
        return false;
    // Compares whole path parts: "logs/../x" fails at its second part, while "a..b" passes.
    for (std::size_t start = 0; start <= name.size();) {
        const auto end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

void ZipWriter::add(std::string_view name, std::string_view data) {
    if (finished_) throw std::logic_error("zip: already finished");
    if (!safe_name(name)) throw std::invalid_argument("zip: bad entry name");
    // Keeps the size, and the slightly larger deflateBound, within zlib's uInt.
    if (data.size() > std::numeric_limits<uInt>::max() / 2)
        throw std::invalid_argument("zip: entry too large");
    Entry entry;
    entry.name = std::string(name);
    entry.crc =
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
    entry.size = data.size();
    // Compressed before anything is appended, so a failure here leaves the archive and its entry
    // list as they were.
    const std::string packed = deflate_raw(data);
    entry.packed = packed.size();
    // Taken before the 30-byte local header goes out: after an entry named a.txt that packs to 10
    // bytes, the next offset is 45 higher.
    entry.offset = out_.size();

    const auto [time, date] = dos_now();
    put32(out_, 0x04034b50);
    put16(out_, VERSION_NEEDED);
    put16(out_, FLAG_UTF8);
    put16(out_, METHOD_DEFLATE);
    put16(out_, time);
    put16(out_, date);
    put32(out_, entry.crc);
    put32(out_, entry.packed);
    put32(out_, entry.size);
    put16(out_, static_cast<unsigned>(entry.name.size()));
    put16(out_, 0);
    out_ += entry.name;
    out_ += packed;
    entries_.push_back(std::move(entry));
}

std::string ZipWriter::finish() {
    if (finished_) throw std::logic_error("zip: already finished");
    // Set first, since out_ is moved away below and neither another finish() nor an add() may use
    // it after that.
    finished_ = true;
    const auto [time, date] = dos_now();
    const std::size_t directory = out_.size();
    for (const auto& entry : entries_) {
        put32(out_, 0x02014b50);
        put16(out_, VERSION_NEEDED);  // made by: MS-DOS attributes
        put16(out_, VERSION_NEEDED);
        put16(out_, FLAG_UTF8);
        put16(out_, METHOD_DEFLATE);
        put16(out_, time);
        put16(out_, date);
        put32(out_, entry.crc);
        put32(out_, entry.packed);
        put32(out_, entry.size);
        put16(out_, static_cast<unsigned>(entry.name.size()));
        put16(out_, 0);  // extra
        put16(out_, 0);  // comment
        put16(out_, 0);  // disk
        put16(out_, 0);  // internal attributes
        put32(out_, 0);  // external attributes
        put32(out_, entry.offset);
        out_ += entry.name;
    }
    // Measured before the end record, which it must not include. With no entries it is 0 and the
    // archive is the 22-byte end record alone.
    const std::size_t directory_size = out_.size() - directory;
    put32(out_, 0x06054b50);
    put16(out_, 0);
    put16(out_, 0);
    put16(out_, static_cast<unsigned>(entries_.size()));
    put16(out_, static_cast<unsigned>(entries_.size()));
    put32(out_, directory_size);
    put32(out_, directory);
    put16(out_, 0);
    return std::move(out_);
}

}  // namespace client::log
