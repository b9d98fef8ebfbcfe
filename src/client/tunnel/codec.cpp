/*
 * Turns tunnel payloads, message fields and stream ids into their wire forms and back. One UTF-8
 * check, utf8_sequence, serves both the clean-up of bytes and the Latin-1 conversion, and
 * parse_ws_json passes binary messages through that clean-up before parsing. The field readers
 * then work on the parsed value. No function keeps state between calls. Malformed base64, JSON or
 * ids end in a ProxyError, while the two UTF-8 converters skip what is invalid.
 */
#include "client/tunnel/codec.h"

#include <array>
#include <charconv>
#include <cmath>

#include "client/json_text.h"
#include "client/proxy/proxy_error.h"
#include "client/tunnel/connection.h"

namespace client::proxy {
namespace {

const char* const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<signed char, 256> make_table() {
    std::array<signed char, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) {
        t[static_cast<unsigned char>(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i])] =
            static_cast<signed char>(i);
    }
    return t;
}
// Maps a byte to its 6-bit value, so 'a' gives 26, and to -1 outside the alphabet. '=' is -1 as
// well, which is how misplaced padding gets rejected.
constexpr auto DECODE = make_table();

// Length of the valid UTF-8 sequence at p (at most n bytes), or 0 when it is invalid.
std::size_t utf8_sequence(const unsigned char* p, std::size_t n, char32_t* cp) {
    // Read without a check of n: callers must pass at least one byte, as both loops below do.
    const unsigned char c = p[0];
    if (c < 0x80) {
        *cp = c;
        return 1;
    }
    std::size_t len;
    char32_t v, min;
    // The lead byte fixes the length, its payload bits and min, the smallest code point that needs
    // that length.
    if ((c & 0xE0) == 0xC0) {
        len = 2, v = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3, v = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4, v = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // Must come before the loop, which would otherwise read past the end of a truncated sequence.
    if (n < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values beyond Unicode. C0 AF, for example, decodes to
    // 0x2F, which is below the min of 0x80.
    if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return len;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    // The size is exact, so the writes through o need no bounds check.
    out.resize((bytes.size() + 2) / 3 * 4);
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    char* o = out.data();
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        *o++ = ALPHABET[v >> 18];
        *o++ = ALPHABET[(v >> 12) & 63];
        *o++ = ALPHABET[(v >> 6) & 63];
        *o++ = ALPHABET[v & 63];
    }
    // One or two bytes remain. The single byte 0x4D becomes v = 0x4D0000, giving the indexes 19
    // and 16 and so "TQ==".
    if (const std::size_t left = bytes.size() - i; left > 0) {
        std::uint32_t v = in[i] << 16;
        if (left == 2) v |= in[i + 1] << 8;
        *o++ = ALPHABET[v >> 18];
        *o++ = ALPHABET[(v >> 12) & 63];
        *o++ = left == 2 ? ALPHABET[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
    return out;
}

std::string base64_decode(std::string_view text) {
    // Empty text passes and decodes to nothing. The check also lets the loop read four characters
    // at a time.
    if (text.size() % 4 != 0) throw ProxyError("base64 数据无效");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        // Padding counts in the last group alone; elsewhere '=' finds -1 in DECODE and throws.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const int d = DECODE[static_cast<unsigned char>(text[i + k])];
            if (d < 0) throw ProxyError("base64 数据无效");
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // Moves a short group to where a full one would sit: "TQ==" collects 0x4D0, and 12 bits
        // further left it is 0x4D0000, whose top byte is 0x4D.
        v <<= 6 * pad;
        out += static_cast<char>(v >> 16);
        if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

std::string utf8_drop_invalid(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        const std::size_t len = utf8_sequence(p + i, bytes.size() - i, &cp);
        if (len == 0) {
            // Skips one byte, not a presumed sequence, so that valid text right behind a broken
            // lead byte survives: E4 41 yields "A".
            ++i;
            continue;
        }
        out.append(bytes.data() + i, len);
        i += len;
    }
    return out;
}

std::string latin1_from_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        const std::size_t len = utf8_sequence(p + i, text.size() - i, &cp);
        if (len == 0) {
            ++i;
            continue;
        }
        // C3 A9 becomes the single byte E9. A larger code point adds nothing, yet its whole
        // sequence is still stepped over.
        if (cp <= 0xFF) out += static_cast<char>(cp);
        i += len;
    }
    return out;
}

nlohmann::json parse_ws_json(std::string_view data, bool binary) {
    JsonFault fault = JsonFault::none;
    // Text messages are parsed as received, without the clean-up.
    auto value = binary ? parse_outside_json<nlohmann::json>(utf8_drop_invalid(data), &fault)
                        : parse_outside_json<nlohmann::json>(data, &fault);
    if (fault == JsonFault::syntax) throw ProxyError("代理服务器消息格式无效");
    if (fault != JsonFault::none)
        throw ProxyError("代理服务器消息格式无效：" + json_fault_text(fault));
    return value;
}

std::string json_text_field(const nlohmann::json& message, const char* key) {
    if (!message.is_object()) return {};
    const auto it = message.find(key);
    if (it == message.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

std::int64_t json_stream_id(const nlohmann::json& message) {
    if (!message.is_object()) return 0;
    const auto it = message.find("id");
    if (it == message.end() || it->is_null()) return 0;
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(INT64_MAX) ? -1 : static_cast<std::int64_t>(v);
    }
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // Below 9e15 a double holds whole numbers exactly and the cast cannot overflow. 7.0 is
        // accepted as 7, while 7.5 falls through to the throw.
        if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) {
            return static_cast<std::int64_t>(d);
        }
    } else if (it->is_string()) {
        const auto& s = it->get_ref<const std::string&>();
        if (s.empty()) return 0;
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The whole text must be the number: "12" gives 12, but "12x" and values too large for 64
        // bits reach the throw.
        if (ec == std::errc{} && end == s.data() + s.size()) return v;
    }
    throw ProxyError("代理服务器消息的流编号无效");
}

std::size_t max_payload(const WsOptions& options, bool b64) {
    constexpr std::size_t FRAME_OVERHEAD = 64;  // id or JSON keys
    // The comparison keeps the unsigned subtraction from wrapping; a cap of 64 or less leaves no
    // room at all.
    const std::size_t room =
        options.max_message > FRAME_OVERHEAD ? options.max_message - FRAME_OVERHEAD : 0;
    // Dividing first counts whole base64 groups only. The default cap leaves 4194240 characters,
    // which carry 3145680 bytes.
    return b64 ? room / 4 * 3 : room;
}

// Writes exactly four bytes, whatever the host's byte order: 258 becomes 00 00 01 02.
void put_stream_id(char* out, std::uint32_t id) {
    out[0] = static_cast<char>(id >> 24);
    out[1] = static_cast<char>((id >> 16) & 0xFF);
    out[2] = static_cast<char>((id >> 8) & 0xFF);
    out[3] = static_cast<char>(id & 0xFF);
}

std::uint32_t get_stream_id(const char* in) {
    // Unsigned bytes matter here: a plain char of 0x80 or more could sign-extend and spoil the
    // higher bits.
    const auto* p = reinterpret_cast<const unsigned char*>(in);
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

}  // namespace client::proxy
