/*
 * Reads a value printed in literal notation, such as {'n': (1, 2)}, into ordered JSON without
 * evaluating anything. It is a recursive descent over one text view with a single shared read
 * position: parse_value looks at the next character and hands over to the reader for that form,
 * and the bracketed forms call parse_value again one level deeper. Dicts become objects, while
 * lists, tuples and sets all become arrays. Whatever does not fit the notation throws Refused,
 * which parse_literal turns into an empty result, so no partial value comes out.
 */
#include "client/api/literal_parser.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "client/api/text_util.h"

namespace client::api {
namespace {

using nlohmann::ordered_json;

// Carries no detail: it unwinds from any nesting depth straight to parse_literal, which catches
// it, so callers never see it.
struct Refused {};

// Good for one parse, since pos_ only starts at 0 on construction. Each reader expects pos_ on the
// first character of its form and leaves it behind the last. The text is viewed, not copied, and
// must stay alive while parsing.
class Parser {
  public:
    explicit Parser(std::string_view text) : s_(text) {}

    ordered_json parse_all() {
        ordered_json value = parse_value(0);
        skip_space();
        // The whole text must be one value: "1 2" stops at the 2 and is refused.
        if (pos_ != s_.size()) throw Refused{};
        return value;
    }

  private:
    std::string_view s_;
    std::size_t pos_ = 0;

    bool at_end() const { return pos_ >= s_.size(); }
    // Gives '\0' beyond the end, so lookahead needs no bounds check. A real NUL in the text looks
    // the same, which is why loops that consume arbitrary characters test at_end() instead.
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0';
    }
    static bool is_digit(char c) { return c >= '0' && c <= '9'; }
    // Bytes from 0x80 up count as name characters, so a number or word running into a non-ASCII
    // letter is refused as a whole.
    static bool is_name_char(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' ||
               static_cast<unsigned char>(c) >= 0x80;
    }

    void skip_space() {
        while (!at_end()) {
            const char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f')
                ++pos_;
            else
                break;
        }
    }

    // Takes c, after any space, when it comes next.
    bool take(char c) {
        // The space stays consumed even when c is not there; callers go on to skip space
        // themselves, so nothing is lost.
        skip_space();
        if (peek() != c) return false;
        ++pos_;
        return true;
    }

    void expect(char c) {
        if (!take(c)) throw Refused{};
    }

    ordered_json parse_value(int depth) {
        // The outermost value has depth 0 and every bracket adds one. The limit bounds the
        // recursion, so deeply nested input is refused instead of exhausting the stack.
        if (depth >= MAX_LITERAL_DEPTH) throw Refused{};
        skip_space();
        if (at_end()) throw Refused{};
        const char c = peek();
        if (c == '\'' || c == '"') return parse_string();
        if (c == '[') return parse_sequence(depth, ']');
        if (c == '(') return parse_parenthesised(depth);
        if (c == '{') return parse_braces(depth);
        // One sign is allowed, and only before a number: "- 5" gives -5, while "--5" and "-True"
        // are refused. The number is read unsigned and negated afterwards.
        if (c == '-' || c == '+') {
            ++pos_;
            skip_space();
            if (!(is_digit(peek()) || (peek() == '.' && is_digit(peek(1))))) throw Refused{};
            ordered_json number = parse_number();
            if (c == '-') negate(number);
            return number;
        }
        // A lone "." falls through to parse_word, which refuses it.
        if (is_digit(c) || (c == '.' && is_digit(peek(1)))) return parse_number();
        return parse_word();
    }

    ordered_json parse_word() {
        // The full run of name characters is taken before comparing, so "Trueish" does not pass as
        // True. A character that starts no form, such as a stray comma, gives an empty word and is
        // refused too.
        const std::size_t start = pos_;
        while (!at_end() && is_name_char(peek())) ++pos_;
        const std::string_view word = s_.substr(start, pos_ - start);
        if (word == "True") return true;
        if (word == "False") return false;
        if (word == "None") return nullptr;
        throw Refused{};
    }

    static void negate(ordered_json& number) {
        if (number.is_number_unsigned()) {
            const std::uint64_t u = number.get<std::uint64_t>();
            // The magnitude 2^63 fits the signed range only once negated, and negating it as int64
            // would overflow, so it is mapped to INT64_MIN directly. Larger magnitudes become a
            // double and may lose digits.
            if (u <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
                number = u == static_cast<std::uint64_t>(INT64_MAX) + 1
                             ? INT64_MIN
                             : -static_cast<std::int64_t>(u);
            } else {
                number = -static_cast<double>(u);
            }
        } else if (number.is_number_integer()) {
            number = -number.get<std::int64_t>();
        } else {
            number = -number.get<double>();
        }
    }

    ordered_json parse_number() {
        const std::size_t start = pos_;
        bool is_float = false;
        while (is_digit(peek())) ++pos_;
        const std::size_t int_digits = pos_ - start;
        // Digits after the point are optional: "1." is read as the double 1.0.
        if (peek() == '.') {
            is_float = true;
            ++pos_;
            while (is_digit(peek())) ++pos_;
        }
        if (peek() == 'e' || peek() == 'E') {
            const std::size_t mark = pos_;
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            // An exponent needs at least one digit, so "1e" and "1e+" are refused.
            if (!is_digit(peek())) {
                pos_ = mark;
                throw Refused{};
            }
            while (is_digit(peek())) ++pos_;
            is_float = true;
        }
        // "1j", "1_000", "0x1f", "1abc": not plain numbers.
        if (is_name_char(peek())) throw Refused{};
        const std::string_view digits = s_.substr(start, pos_ - start);
        // The zero rule below covers whole numbers only: "007.5" is read as 7.5, and "000" as 0.
        if (!is_float) {
            // Leading zeros are not a whole number in this notation ("007"), except zero itself.
            if (int_digits > 1 && digits[0] == '0' &&
                digits.find_first_not_of('0') != digits.npos) {
                throw Refused{};
            }
            std::uint64_t u = 0;
            auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
            // Beyond 18446744073709551615 from_chars reports a range error, and the number falls
            // through to the nearest double instead of being refused.
            if (ec == std::errc() && end == digits.data() + digits.size()) return u;
        }
        // strtod needs a terminated string, which a view into the middle of the text is not.
        const std::string copy(digits);
        return std::strtod(copy.c_str(), nullptr);
    }

    static void append_code_point(std::string& out, std::uint32_t cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) throw Refused{};  // no text can carry a lone surrogate
        if (cp > 0x10FFFF) throw Refused{};
        append_utf8(out, static_cast<char32_t>(cp));
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Takes exactly count digits; a shorter run, or the end of the text, is refused. Eight digits
    // just fill the 32 bits, and append_code_point checks the range afterwards.
    std::uint32_t read_hex(int count) {
        std::uint32_t value = 0;
        for (int i = 0; i < count; ++i) {
            const int h = hex_value(peek());
            if (h < 0) throw Refused{};
            value = value * 16 + static_cast<std::uint32_t>(h);
            ++pos_;
        }
        return value;
    }

    // Called with pos_ just behind the backslash. Appends the meaning of one escape and leaves
    // pos_ behind it.
    void read_escape(std::string& out) {
        if (at_end()) throw Refused{};
        const char c = peek();
        ++pos_;
        switch (c) {
            case '\n':
                return;  // a continued line
            case '\\':
                out += '\\';
                return;
            case '\'':
                out += '\'';
                return;
            case '"':
                out += '"';
                return;
            case 'a':
                out += '\a';
                return;
            case 'b':
                out += '\b';
                return;
            case 'f':
                out += '\f';
                return;
            case 'n':
                out += '\n';
                return;
            case 'r':
                out += '\r';
                return;
            case 't':
                out += '\t';
                return;
            case 'v':
                out += '\v';
                return;
            case 'x':
                // The two digits name a code point, not a raw byte: \xe9 is U+00E9.
                append_code_point(out, read_hex(2));
                return;
            case 'u':
                append_code_point(out, read_hex(4));
                return;
            case 'U':
                append_code_point(out, read_hex(8));
                return;
            default:
                break;
        }
        if (c >= '0' && c <= '7') {
            // Up to three octal digits: \101 goes 1, 8, 65 and gives "A". A fourth digit is
            // ordinary text.
            std::uint32_t value = static_cast<std::uint32_t>(c - '0');
            for (int i = 0; i < 2 && peek() >= '0' && peek() <= '7'; ++i, ++pos_) {
                value = value * 8 + static_cast<std::uint32_t>(peek() - '0');
            }
            append_code_point(out, value);
            return;
        }
        // \N{name} would need the character database; an unknown escape keeps its backslash.
        if (c == 'N') throw Refused{};
        out += '\\';
        out += c;
    }

    ordered_json parse_string() {
        const char quote = peek();
        // Two quotes without a third are an empty text, closed on the loop's first pass.
        const bool triple = peek(1) == quote && peek(2) == quote;
        pos_ += triple ? 3 : 1;
        std::string out;
        for (;;) {
            if (at_end()) throw Refused{};
            const char c = peek();
            if (c == quote) {
                if (!triple) {
                    ++pos_;
                    break;
                }
                // Inside triple quotes, one or two quotes in a row are ordinary text, and line
                // breaks are allowed.
                if (peek(1) == quote && peek(2) == quote) {
                    pos_ += 3;
                    break;
                }
            }
            if (c == '\\') {
                ++pos_;
                read_escape(out);
                continue;
            }
            if (!triple && (c == '\n' || c == '\r')) throw Refused{};
            out += c;
            ++pos_;
        }
        // Adjacent texts would be joined by an evaluator; that is not part of the notation here.
        skip_space();
        if (peek() == '\'' || peek() == '"') throw Refused{};
        ordered_json value = std::move(out);
        return value;
    }

    // Items up to close, with an optional trailing comma.
    ordered_json parse_sequence(int depth, char close) {
        ++pos_;
        ordered_json items = ordered_json::array();
        if (take(close)) return items;
        for (;;) {
            // A comma with no item before it reaches parse_value and is refused, so "[,]" fails
            // while "[1,]" gives one item.
            items.push_back(parse_value(depth + 1));
            if (take(close)) return items;
            expect(',');
            if (take(close)) return items;
        }
    }

    // "(x)" is x itself; "(x,)", "(x, y)" and "()" are tuples.
    ordered_json parse_parenthesised(int depth) {
        ++pos_;
        if (take(')')) return ordered_json::array();
        // Plain grouping uses up a nesting level too, so long runs of parentheses meet the same
        // depth limit.
        ordered_json first = parse_value(depth + 1);
        if (take(')')) return first;
        expect(',');
        ordered_json items = ordered_json::array();
        items.push_back(std::move(first));
        for (;;) {
            if (take(')')) return items;
            items.push_back(parse_value(depth + 1));
            if (take(')')) return items;
            expect(',');
        }
    }

    // Keys must be hashable: texts, numbers, True/False/None. Non-text keys keep their printed
    // form, since a JSON object only has text keys.
    static std::string key_text(const ordered_json& key) {
        // Tuples have already become arrays by now, so a tuple key is refused along with a list.
        if (key.is_array() || key.is_object()) throw Refused{};
        return value_text(key);
    }

    static void require_hashable(const ordered_json& item) {
        if (item.is_object()) throw Refused{};
        if (item.is_array()) throw Refused{};  // a list in a set is refused; tuples are rare enough
    }

    ordered_json parse_braces(int depth) {
        ++pos_;
        if (take('}')) return ordered_json::object();
        ordered_json first = parse_value(depth + 1);
        // The character after the first item decides the form: ':' makes a dict, anything else a
        // set. Mixing them is refused, as in {'a': 1, 2}, where the later item lacks its colon.
        if (take(':')) {
            ordered_json dict = ordered_json::object();
            OrderedKeys keys(dict);
            keys.slot(key_text(first)) = parse_value(depth + 1);
            for (;;) {
                if (take('}')) return dict;
                expect(',');
                if (take('}')) return dict;
                std::string key = key_text(parse_value(depth + 1));
                expect(':');
                // Key and value are both complete before a slot is requested, so a refused value
                // never leaves a key without one.
                ordered_json value = parse_value(depth + 1);
                keys.slot(std::move(key)) = std::move(value);
            }
        }
        ordered_json set = ordered_json::array();
        std::set<ordered_json> seen;  // items are scalars, so ordering them is cheap
        // seen only detects repeats, while the array keeps the order of first appearance: {2, 1,
        // 2} gives [2, 1]. Numbers compare by value across types, so 1.0 after 1 is dropped.
        auto add = [&](ordered_json item) {
            // Must come before the insert, so that seen never has to compare nested values.
            require_hashable(item);
            if (seen.insert(item).second) set.push_back(std::move(item));
        };
        add(std::move(first));
        for (;;) {
            if (take('}')) return set;
            expect(',');
            if (take('}')) return set;
            add(parse_value(depth + 1));
        }
    }
};

}  // namespace

std::optional<nlohmann::ordered_json> parse_literal(std::string_view text) {
    // Only Refused means "not a literal"; other exceptions, such as running out of memory, pass
    // through. The text "None" gives a result holding null, which differs from no result.
    try {
        return Parser(text).parse_all();
    } catch (const Refused&) {
        return std::nullopt;
    }
}

}  // namespace client::api
