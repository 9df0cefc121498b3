// The tool's error lines on standard error, as the code writes them and as
// the message tables of README.md ("## Messages") and of the man page
// (DIAGNOSTICS) list them: every line the code can write is in both tables,
// and every line a table lists is one the code can write. The same both ways
// for the warning lines and for the status objects' messages where the
// documents list them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "source_tree.hpp"

namespace {

namespace fs = std::filesystem;
using kt::read_text;
using kt::source_dir;

std::string regex_escaped(char c) {
    static const std::string special = R"(\^$.|?*+()[]{}/)";
    return special.find(c) == std::string::npos ? std::string(1, c) : std::string("\\") + c;
}

// An error line as the code writes it: a string literal that starts with
// "error: ". A printf conversion stands for a value; a literal without its
// final newline is continued by a value (a path, a word) and what follows it.
struct code_line {
    std::string literal;  // as written in the source, escapes undone
    std::string where;    // file:line
    std::regex pattern;   // the lines it can give
};

// The literal starting at s[at] (at its opening quote), escapes undone;
// `end` is set past its closing quote.
std::string literal_at(const std::string& s, std::size_t at, std::size_t& end) {
    std::string out;
    std::size_t i = at + 1;
    for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char e = s[++i];
        out += e == 'n' ? '\n' : e == 't' ? '\t' : e;
    }
    end = i + 1;
    return out;
}

std::regex pattern_of(const std::string& literal) {
    std::string text = literal;
    const bool whole = !text.empty() && text.back() == '\n';
    if (whole) text.pop_back();
    std::string re;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] != '%') {
            i = text.find_first_of("diouxXsfgc", i + 1);  // flags, width and length up to the conversion
            if (i == std::string::npos) break;
            re += ".+";
        } else {
            re += regex_escaped(text[i]);
        }
    }
    if (!whole) re += ".+";
    return std::regex(re);
}

std::vector<code_line> code_lines(const fs::path& file) {
    const std::string text = read_text(file);
    std::vector<code_line> out;
    const std::string start = "\"error: ";
    for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
        std::size_t end = 0;
        std::string literal = literal_at(text, at, end);
        if (literal == "error: ") continue;  // the prefix put before a message given elsewhere
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
        out.push_back({literal, fs::relative(file, source_dir).string() + ":" + std::to_string(line),
                       pattern_of(literal)});
    }
    return out;
}

// Load failures carry their message without the prefix (the tool puts
// "error: " before each line): each is named here by the file that makes it
// and the literal it starts from, which must still be there.
struct unprefixed_line {
    const char* file;
    const char* literal;  // as written in the source, escapes undone
    const char* tail;     // what the code puts after it
};
constexpr unprefixed_line load_failure_lines[] = {
    {"src/container/container.cpp", "could not read '", ""},
    {"src/container/container.cpp", "not a KX compressed file (magic=0x%04x)", "\n"},
};

std::vector<code_line> all_code_lines() {
    std::vector<code_line> out;
    for (const fs::path& p : kt::source_files())
        for (code_line& l : code_lines(p)) out.push_back(std::move(l));
    for (const unprefixed_line& u : load_failure_lines) {
        const std::string text = read_text(source_dir / u.file);
        std::string quoted(1, '"');
        quoted.append(u.literal);
        const std::size_t at = text.find(quoted);
        EXPECT_NE(at, std::string::npos) << u.file << " no longer makes \"" << u.literal << "\"";
        if (at == std::string::npos) continue;
        std::string literal = "error: ";
        literal.append(u.literal).append(u.tail);
        const auto line = 1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
        out.push_back({literal, std::string(u.file) + ":" + std::to_string(line), pattern_of(literal)});
    }
    return out;
}

// The lines between the one starting with `from` and the next one starting
// with `to`.
std::vector<std::string> section(const std::string& text, const std::string& from, const std::string& to) {
    std::vector<std::string> out;
    std::istringstream in(text);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (inside && line.rfind(to, 0) == 0) break;
        if (inside) out.push_back(line);
        if (line == from) inside = true;
    }
    return out;
}

// README: the first cell of each table row of the Messages section that is
// an error line, without its backticks.
std::vector<std::string> readme_lines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& row : section(text, "## Messages", "## ")) {
        const std::string cell = "| `error: ";
        if (row.rfind(cell, 0) != 0) continue;
        const std::size_t end = row.find('`', 3);
        out.push_back(row.substr(3, end - 3));
    }
    return out;
}

// Man page: the font-macro lines of DIAGNOSTICS whose text is an error line,
// escapes undone; .B and .I join their arguments with spaces, the macros that
// alternate fonts (.BI, .IB, .BR, ...) join them without.
std::string roff_text(const std::string& line) {
    std::string out;
    std::size_t i = line.find(' ');
    const bool spaced = i == 2;
    bool first = true;
    while (i != std::string::npos && i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (i == line.size()) break;
        if (spaced && !first) out += ' ';
        first = false;
        std::size_t end;
        if (line[i] == '"') {
            end = line.find('"', i + 1);
            if (end == std::string::npos) end = line.size();
            out += line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            end = line.find(' ', i);
            if (end == std::string::npos) end = line.size();
            out += line.substr(i, end - i);
            i = end;
        }
    }
    std::string plain;
    for (std::size_t k = 0; k < out.size(); ++k) {
        if (out[k] == '\\' && k + 1 < out.size()) {
            const char e = out[++k];
            if (e == '-') plain += '-';
            else if (e == 'e') plain += '\\';
            else if (e != '&') plain += e;
        } else {
            plain += out[k];
        }
    }
    return plain;
}

std::vector<std::string> man_lines(const std::string& text) {
    std::vector<std::string> out;
    for (const std::string& line : section(text, ".SH DIAGNOSTICS", ".SH ")) {
        if (line.rfind(".B", 0) != 0 && line.rfind(".I", 0) != 0) continue;
        const std::string t = roff_text(line);
        if (t.rfind("error: ", 0) == 0) out.push_back(t);
    }
    return out;
}

bool any_match(const std::vector<code_line>& code, const std::string& documented) {
    for (const code_line& c : code)
        if (std::regex_match(documented, c.pattern)) return true;
    return false;
}

bool any_match(const code_line& c, const std::vector<std::string>& documented) {
    for (const std::string& d : documented)
        if (std::regex_match(d, c.pattern)) return true;
    return false;
}

TEST(MessageTables, ErrorLinesOfTheCodeAndOfBothTablesAgree) {
    const std::vector<code_line> code = all_code_lines();
    const struct {
        const char* table;
        std::vector<std::string> lines;
    } tables[] = {
        {"README.md", readme_lines(read_text(source_dir / "README.md"))},
        {"docs/kestrelmod.1", man_lines(read_text(source_dir / "docs/kestrelmod.1"))},
    };
    // Each side is read: a reading that found next to nothing would agree
    // with anything.
    ASSERT_GE(code.size(), 15u);
    for (const auto& t : tables) {
        ASSERT_GE(t.lines.size(), 15u) << t.table;
        for (const code_line& c : code)
            EXPECT_TRUE(any_match(c, t.lines)) << c.where << ": \"" << c.literal.substr(0, c.literal.find('\n'))
                                               << "\" is not in the table of " << t.table;
        for (const std::string& d : t.lines)
            EXPECT_TRUE(any_match(code, d)) << t.table << " lists \"" << d << "\", which the code never writes";
    }
}

// ---------------------------------------------------------------------------
// Warning lines and status-object messages: the code builds most of them by
// joining literals and values with '+', so each side is read as a shape,
// fixed text with holes for the values (a hole is written '\x01').

constexpr char hole = '\x01';

std::string regex_of_shape(const std::string& shape) {
    std::string re;
    for (const char c : shape) re += c == hole ? std::string(".+") : regex_escaped(c);
    return re;
}

std::string sample_of_shape(const std::string& shape) {
    std::string out;
    for (const char c : shape) out += c == hole ? std::string("7") : std::string(1, c);
    return out;
}

// One side's line fits the other's: a line of either shape is one the other
// can give. (A table may name a value where the code has fixed words, as
// "op N: <op> requires <field>".)
bool shapes_agree(const std::string& a, const std::string& b) {
    return std::regex_match(sample_of_shape(a), std::regex(regex_of_shape(b))) ||
           std::regex_match(sample_of_shape(b), std::regex(regex_of_shape(a)));
}

// The text with its comments blanked (newlines kept), so a message quoted
// in a comment is not taken for one the code writes.
std::string without_comments(const std::string& s) {
    std::string out = s;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '"' || out[i] == '\'') {
            const char q = out[i];
            for (++i; i < out.size() && out[i] != q; ++i)
                if (out[i] == '\\') ++i;
        } else if (out.compare(i, 2, "//") == 0) {
            for (; i < out.size() && out[i] != '\n'; ++i) out[i] = ' ';
        } else if (out.compare(i, 2, "/*") == 0) {
            const std::size_t end = std::min(out.find("*/", i + 2), out.size() - 2) + 2;
            for (; i < end; ++i)
                if (out[i] != '\n') out[i] = ' ';
            --i;
        }
    }
    return out;
}

// Past one value of a '+' chain starting at s[i]: up to a '+', ';', ',' or
// '?' at its own depth, or the bracket that closes around it.
std::size_t past_value(const std::string& s, std::size_t i) {
    int depth = 0;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"' || c == '\'') {
            for (++i; i < s.size() && s[i] != c; ++i)
                if (s[i] == '\\') ++i;
        } else if (c == '(' || c == '[' || c == '{') {
            ++depth;
        } else if (c == ')' || c == ']' || c == '}') {
            if (depth == 0) return i;
            --depth;
        } else if (depth == 0 && (c == '+' || c == ';' || c == ',' || c == '?')) {
            return i;
        }
    }
    return i;
}

std::size_t past_space(const std::string& s, std::size_t i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    return i;
}

// The shape of the '+' chain whose first part starts at s[at]: literals as
// text (printf conversions in them as holes), anything else a hole, a final
// newline dropped.
std::string chain_shape(const std::string& s, std::size_t at, std::size_t* past = nullptr) {
    std::string shape;
    std::size_t i = at;
    for (;;) {
        i = past_space(s, i);
        if (i < s.size() && s[i] == '"') {
            std::size_t end = 0;
            const std::string lit = literal_at(s, i, end);
            for (std::size_t k = 0; k < lit.size(); ++k) {
                if (lit[k] == '%' && k + 1 < lit.size() && lit[k + 1] != '%') {
                    k = std::min(lit.find_first_of("diouxXsfgc", k + 1), lit.size());
                    shape += hole;
                } else {
                    shape += lit[k];
                }
            }
            i = end;
            if (past_space(s, i) < s.size() && s[past_space(s, i)] == '"') continue;  // "a" "b"
        } else {
            i = past_value(s, i);
            if (shape.empty() || shape.back() != hole) shape += hole;
        }
        i = past_space(s, i);
        if (i + 1 < s.size() && s[i] == '+' && s[i + 1] != '+' && s[i + 1] != '=') {
            ++i;
            continue;
        }
        break;
    }
    if (past) *past = i;
    if (!shape.empty() && shape.back() == '\n') shape.pop_back();
    return shape;
}

std::size_t chain_end(const std::string& s, std::size_t at) {
    std::size_t past = 0;
    chain_shape(s, at, &past);
    return past;
}

struct code_shape {
    std::string shape;
    std::string where;  // file:line
};

std::string place(const std::string& file, const std::string& text, std::size_t at) {
    return file + ":" + std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
}

// Lines the code writes whose start is not in one literal of its own: the
// file, a literal that must be in it, and what goes before that literal's
// chain (a hole: a value).
struct joined_line {
    const char* file;
    const char* literal;
    const char* before;
};
constexpr joined_line joined_warnings[] = {
    // The writer's lines, which the tool and pack print after "warning: ".
    {"src/writer/emit.cpp", "node %d %s list command %zu: address 0x%08X could not be kept", "warning: "},
    {"src/writer/emit.cpp", " more addresses could not be kept", "warning: \x01"},
    {"src/folder/pack.cpp", "bytes after the 24th are not written\n", "warning: model.json: \x01: "},
    {"src/folder/pack.cpp", ": the list does not end with an end command; one is added\n", "warning: \x01"},
};

// Every warning line of the code: the chains that start with a literal
// "warning: ..." (the bare prefix aside, which the joined lines cover).
std::vector<code_shape> code_warnings() {
    std::vector<code_shape> out;
    for (const fs::path& p : kt::source_files()) {
        const std::string text = without_comments(read_text(p));
        const std::string file = fs::relative(p, source_dir).string();
        for (std::size_t at = text.find("\"warning: "); at != std::string::npos; at = text.find("\"warning: ", at + 1)) {
            std::size_t end = 0;
            if (literal_at(text, at, end) == "warning: ") continue;
            out.push_back({chain_shape(text, at), place(file, text, at)});
        }
    }
    for (const joined_line& j : joined_warnings) {
        const std::string text = without_comments(read_text(source_dir / j.file));
        std::string quoted = "\"";
        for (const char* c = j.literal; *c; ++c) quoted += *c == '\n' ? std::string("\\n") : std::string(1, *c);
        const std::size_t at = text.find(quoted);
        EXPECT_NE(at, std::string::npos) << j.file << " no longer makes \"" << j.literal << "\"";
        if (at != std::string::npos) out.push_back({j.before + chain_shape(text, at), place(j.file, text, at)});
    }
    return out;
}

// A documented line's shape: the README's placeholders are words in
// capitals ("texture K", "0xXXXXXXXX", "NNN", "REASON"), <...> and '...'.
// (A fixed word in capitals, G_SETTIMG, reads as a value too.)
std::string readme_shape(const std::string& line) {
    std::string shape;
    for (std::size_t i = 0; i < line.size();) {
        const char c = line[i];
        const bool after_word = i > 0 && std::isalnum(static_cast<unsigned char>(line[i - 1])) &&
                                !(i > 1 && line.compare(i - 2, 2, "0x") == 0);
        if (c >= 'A' && c <= 'Z' && !after_word) {
            std::size_t end = i;
            while (end < line.size() && ((line[end] >= 'A' && line[end] <= 'Z') || line[end] == '_')) ++end;
            if (end == line.size() || !std::islower(static_cast<unsigned char>(line[end]))) {
                shape += hole;
                i = end;
                continue;
            }
        }
        if (c == '<' && line.find('>', i) != std::string::npos) {
            shape += hole;
            i = line.find('>', i) + 1;
            continue;
        }
        if (line.compare(i, 3, "...") == 0) {
            shape += hole;
            i += 3;
            continue;
        }
        shape += c;
        ++i;
    }
    return shape;
}

// Every backticked span of the README that starts with `start`.
std::vector<std::string> readme_spans(const std::string& text, const std::string& start) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        for (std::size_t at = line.find('`'); at != std::string::npos;) {
            const std::size_t end = line.find('`', at + 1);
            if (end == std::string::npos) break;
            const std::string span = line.substr(at + 1, end - at - 1);
            if (span.rfind(start, 0) == 0 && span != start) out.push_back(span);
            at = line.find('`', end + 1);
        }
    }
    return out;
}

// A man page line's shape: italic text is a value. The macro's letters give
// the fonts of its arguments in turn (.B, .I one font for all, joined by
// spaces; .BI, .IB, .BR, .IR ... alternating, joined without); \fI...\fP
// inside a line is italic too.
std::string roff_shape(const std::string& line) {
    std::size_t i = line.find(' ');
    if (line.size() < 2 || line[0] != '.' || i == std::string::npos) return {};
    const std::string fonts = line.substr(1, i - 1);
    std::vector<std::string> args;
    while (i < line.size()) {
        i = past_space(line, i);
        if (i >= line.size()) break;
        std::size_t end;
        if (line[i] == '"') {
            end = std::min(line.find('"', i + 1), line.size());
            args.push_back(line.substr(i + 1, end - i - 1));
            i = end + 1;
        } else {
            end = std::min(line.find(' ', i), line.size());
            args.push_back(line.substr(i, end - i));
            i = end;
        }
    }
    // A lone "." or "," at the end is the sentence's, not the line's.
    if (fonts.size() > 1 && !args.empty() && (args.back() == "." || args.back() == ",")) args.pop_back();
    std::string shape;
    for (std::size_t a = 0; a < args.size(); ++a) {
        if (fonts.size() == 1 && a > 0) shape += ' ';
        const char font = fonts.size() == 1 ? fonts[0] : fonts[a % fonts.size()];
        // Punctuation in italics is the font of its neighbour, no value.
        const bool punctuation = std::all_of(args[a].begin(), args[a].end(),
                                             [](char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; });
        if (font == 'I' && !punctuation) {
            shape += hole;
            continue;
        }
        const std::string& t = args[a];
        for (std::size_t k = 0; k < t.size(); ++k) {
            if (t[k] != '\\' || k + 1 == t.size()) {
                shape += t[k];
                continue;
            }
            const char e = t[++k];
            if (t.compare(k, 2, "fI") == 0) {
                shape += hole;
                const std::size_t back = t.find("\\f", k + 2);
                k = back == std::string::npos ? t.size() : back + 2;
            } else if (e == 'f') {
                ++k;  // \fB, \fP, \fR: the font only
            } else if (e == '-') {
                shape += '-';
            } else if (e == 'e') {
                shape += '\\';
            } else if (t.compare(k, 3, "(dq") == 0) {
                shape += '"';
                k += 2;
            } else if (t.compare(k, 3, "(aq") == 0) {
                shape += '\'';
                k += 2;
            } else if (e != '&') {
                shape += e;
            }
        }
    }
    return shape;
}

// The man page's DIAGNOSTICS lines in a font macro whose shape starts with
// `start`.
std::vector<std::string> man_shapes(const std::string& text, const std::string& start) {
    std::vector<std::string> out;
    for (const std::string& line : section(text, ".SH DIAGNOSTICS", ".SH ")) {
        if (line.rfind(".B", 0) != 0 && line.rfind(".I", 0) != 0) continue;
        const std::string shape = roff_shape(line);
        if (shape.rfind(start, 0) == 0) out.push_back(shape);
    }
    return out;
}

// Both ways: every line of the code is in each document's list, and every
// listed line is one the code writes.
void expect_agreement(const std::vector<code_shape>& code, const std::string& document,
                      const std::vector<std::string>& listed) {
    for (const code_shape& c : code)
        EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [&](const std::string& d) { return shapes_agree(c.shape, d); }))
            << c.where << ": \"" << sample_of_shape(c.shape) << "\" is not listed in " << document;
    for (const std::string& d : listed)
        EXPECT_TRUE(std::any_of(code.begin(), code.end(), [&](const code_shape& c) { return shapes_agree(c.shape, d); }))
            << document << " lists \"" << sample_of_shape(d) << "\", which the code never writes";
}

TEST(MessageTables, WarningLinesOfTheCodeAndOfBothDocumentsAgree) {
    const std::vector<code_shape> code = code_warnings();
    const std::vector<std::string> readme = readme_spans(read_text(source_dir / "README.md"), "warning: ");
    const std::vector<std::string> man = man_shapes(read_text(source_dir / "docs/kestrelmod.1"), "warning: ");
    ASSERT_GE(code.size(), 7u);
    ASSERT_GE(readme.size(), 6u);
    ASSERT_GE(man.size(), 5u);
    std::vector<std::string> readme_lines;
    for (const std::string& r : readme) readme_lines.push_back(readme_shape(r));
    expect_agreement(code, "README.md", readme_lines);
    expect_agreement(code, "docs/kestrelmod.1", man);
}

// A status message may be the tail of a longer one (an op's own refusal is
// shown after "op N failed: ", a field's name after "op N: "): a code shape
// also agrees with what a listed line holds after one of its ": ".
bool tail_agrees(const std::string& code, const std::string& listed) {
    if (shapes_agree(code, listed)) return true;
    for (std::size_t at = listed.find(": "); at != std::string::npos; at = listed.find(": ", at + 1))
        if (shapes_agree(code, listed.substr(at + 2))) return true;
    return false;
}

// A literal chain that reads as words of a message, not a key or a set of
// characters: two words of two letters or more; one that ends in a space
// only begins a message others end.
bool is_message(const std::string& shape) {
    static const std::regex words("[a-z]{2,}[^a-z_]+[a-z]{2,}");
    return std::regex_search(shape, words) && shape.back() != ' ';
}

// The start of each string literal of the text (not those in character
// literals), in order.
std::vector<std::size_t> literal_starts(const std::string& text) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"' && text[i] != '\'') continue;
        const char q = text[i];
        if (q == '"') out.push_back(i);
        for (++i; i < text.size() && text[i] != q; ++i)
            if (text[i] == '\\') ++i;
    }
    return out;
}

// The message chains of the files: every chain of literals and values that
// holds a literal, from its first literal (after a value: a hole first), and
// reads as words. Include lines are no messages.
std::vector<code_shape> code_messages(std::initializer_list<const char*> files) {
    std::vector<code_shape> out;
    for (const char* f : files) {
        const std::string text = without_comments(read_text(source_dir / f));
        std::size_t taken = 0;  // literals before this belong to a chain read already
        for (const std::size_t at : literal_starts(text)) {
            if (at < taken) continue;
            const std::size_t line_start = text.rfind('\n', at) == std::string::npos ? 0 : text.rfind('\n', at) + 1;
            if (text.compare(line_start, 8, "#include") == 0) continue;
            const std::size_t before = at == 0 ? std::string::npos : text.find_last_not_of(" \t\n", at - 1);
            const bool after_value = before != std::string::npos && text[before] == '+';
            std::string shape = after_value ? std::string(1, hole) : std::string();
            shape += chain_shape(text, at);
            taken = chain_end(text, at);
            if (is_message(shape)) out.push_back({shape, place(f, text, at)});
        }
    }
    return out;
}

// Messages of a status object made outside the files read whole: the file
// and the literal, which must still be there.
std::vector<code_shape> named_messages(std::initializer_list<std::pair<const char*, const char*>> named) {
    std::vector<code_shape> out;
    for (const auto& [file, literal] : named) {
        const std::string text = without_comments(read_text(source_dir / file));
        const std::size_t at = text.find(std::string("\"") + literal + "\"");
        EXPECT_NE(at, std::string::npos) << file << " no longer makes \"" << literal << "\"";
        if (at != std::string::npos) out.push_back({literal, place(file, text, at)});
    }
    return out;
}

// The man page's messages of status objects: the tags (.TP, .TQ) of the
// DIAGNOSTICS paragraphs whose opening words name a status object, those
// naming `command` its own, those naming no command shared by all. A tag
// followed by an .nf list stands for the list's lines, each after the tag's
// fixed start.
struct man_lists {
    std::vector<std::string> own, shared;
};

man_lists man_status(const std::string& text, const std::string& command) {
    man_lists out;
    std::vector<std::string>* into = nullptr;  // the paragraph's list, once its head is read
    std::string head;                          // the paragraph's opening words
    bool in_head = false, next_is_tag = false, in_list = false;
    std::string tag_start;
    for (const std::string& line : section(text, ".SH DIAGNOSTICS", ".SH ")) {
        if (line == ".PP") {
            into = nullptr;
            head.clear();
            in_head = true;
            next_is_tag = false;
            continue;
        }
        if (line == ".TP" || line == ".TQ") {
            if (in_head && head.find("status object") != std::string::npos) {
                static const std::regex names_command(R"(\n\.BR? (edit|textures|unpack|pack|set\\-texture)( ,)?\n)");
                std::smatch m;
                const bool named = std::regex_search(head, m, names_command);
                into = !named ? &out.shared : m[1].str() == command ? &out.own : nullptr;
            }
            in_head = false;
            next_is_tag = true;
            continue;
        }
        if (in_head) head += "\n" + line + "\n";
        if (!into) {
            next_is_tag = false;
            continue;
        }
        if (next_is_tag) {
            next_is_tag = false;
            into->push_back(roff_shape(line));
            tag_start = into->back();
        } else if (line == ".nf") {
            // The tag was the list's heading: its fixed start goes before each line.
            if (!into->empty() && into->back() == tag_start) into->pop_back();
            if (!tag_start.empty() && tag_start.back() == hole) tag_start.pop_back();
            in_list = true;
        } else if (line == ".fi") {
            in_list = false;
        } else if (in_list) {
            into->push_back(tag_start + roff_shape(".R \"" + line + "\""));
        }
    }
    return out;
}

// The README's table of a status object's messages: the first cells of the
// table under the line `heading`.
std::vector<std::string> readme_table(const std::string& text, const std::string& heading) {
    std::vector<std::string> out;
    std::istringstream in(text);
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        if (line == heading) {
            inside = true;
            continue;
        }
        if (!inside) continue;
        if (line.rfind("| `", 0) == 0) {
            const std::size_t end = line.find('`', 3);
            out.push_back(readme_shape(line.substr(3, end - 3)));
        } else if (!out.empty() && line.rfind('|', 0) != 0) {
            break;
        }
    }
    return out;
}

// Both ways, where a line of the code may also be in `shared`, the lines
// listed for several commands at once.
void expect_status_agreement(const std::vector<code_shape>& code, const std::string& document,
                             const std::vector<std::string>& listed, const std::vector<std::string>& shared = {}) {
    const auto in = [](const std::vector<std::string>& list, const code_shape& c) {
        return std::any_of(list.begin(), list.end(), [&](const std::string& d) { return tail_agrees(c.shape, d); });
    };
    for (const code_shape& c : code)
        EXPECT_TRUE(in(listed, c) || in(shared, c))
            << c.where << ": \"" << sample_of_shape(c.shape) << "\" is not listed in " << document;
    // A line that puts another message after its own words ("op N failed: "
    // and the op's refusal) stands for no listed line itself.
    const auto wraps = [](const code_shape& c) { return c.shape.size() > 2 && c.shape.ends_with(std::string(": ") + hole); };
    for (const std::string& d : listed)
        EXPECT_TRUE(std::any_of(code.begin(), code.end(),
                                [&](const code_shape& c) { return !wraps(c) && tail_agrees(c.shape, d); }))
            << document << " lists \"" << sample_of_shape(d) << "\", which the code never writes";
}

// edit's status messages, listed by README (a table) and the man page, and
// the folder messages of textures and unpack, listed by the man page.
TEST(MessageTables, StatusMessagesOfTheCodeAndOfTheListsAgree) {
    const std::string readme = read_text(source_dir / "README.md");
    const std::string man = read_text(source_dir / "docs/kestrelmod.1");

    std::vector<code_shape> edit = code_messages({"src/edit/request_reader.cpp", "src/edit/edit_ops.cpp"});
    for (code_shape& c : named_messages({{"src/api/kestrelmod.cpp", "edit request too large (max 65535 bytes)"},
                                         {"src/cli/main.cpp", "could not read edit request"},
                                         {"src/api/edit_model.cpp", "model image too large"},
                                         {"src/api/edit_model.cpp", "compression failed"},
                                         {"src/api/kestrelmod.cpp", "could not write output file"}}))
        edit.push_back(std::move(c));
    const std::vector<std::string> edit_readme = readme_table(readme, "The `\"error\"` texts, which are escaped as JSON strings:");
    const man_lists edit_man = man_status(man, "edit");
    ASSERT_GE(edit.size(), 30u);
    ASSERT_GE(edit_readme.size(), 10u);
    ASSERT_GE(edit_man.own.size(), 25u);
    ASSERT_GE(edit_man.shared.size(), 5u);
    expect_status_agreement(edit, "README.md", edit_readme);
    expect_status_agreement(edit, "docs/kestrelmod.1", edit_man.own, edit_man.shared);

    std::vector<code_shape> folder = code_messages({"src/files/directory.cpp"});
    for (code_shape& c : named_messages({{"src/folder/unpack.cpp", "model image too large"}})) folder.push_back(std::move(c));
    std::vector<std::string> folder_man = man_status(man, "textures").own;
    for (const std::string& u : man_status(man, "unpack").own) folder_man.push_back(u);
    ASSERT_GE(folder.size(), 5u);
    ASSERT_GE(folder_man.size(), 7u);
    expect_status_agreement(folder, "docs/kestrelmod.1", folder_man);
}

// The reading itself, on small texts: the forms each side writes a line in.
TEST(MessageTables, ReadingEachForm) {
    struct code_case {
        const char* literal;
        const char* line;
        bool matches;
    };
    const code_case codes[] = {
        {"error: decompression failed\n", "error: decompression failed", true},
        {"error: decompression failed\n", "error: decompression failed now", false},
        {"error: too many nodes (max %u)\n", "error: too many nodes (max 256)", true},
        {"error: node at 0x%x extends past EOF\n", "error: node at 0x... extends past EOF", true},
        {"error: node at 0x%x extends past EOF\n", "error: node at extends past EOF", false},
        {"error: could not read '", "error: could not read '<path>'", true},
        {"error: could not read '", "error: could not read", false},
        {"error: a (b) [c] <d>.\n", "error: a (b) [c] <d>.", true},
    };
    for (const code_case& c : codes)
        EXPECT_EQ(std::regex_match(c.line, pattern_of(c.literal)), c.matches) << c.literal << " / " << c.line;

    EXPECT_EQ(readme_lines("## Messages\n\n| Message | Meaning |\n|---|---|\n| the usage text | x |\n"
                           "| `error: a <b>` | c `d` |\n## Next\n| `error: after` | x |\n"),
              std::vector<std::string>{"error: a <b>"});
    EXPECT_EQ(man_lines(".SH DIAGNOSTICS\n.TP\n.BI \"error: could not read '\" path '\n.B error: set\\-texture x\n"
                        ".B warning: y\nerror: plain text\n.SH EXAMPLES\n.B error: after\n"),
              (std::vector<std::string>{"error: could not read 'path'", "error: set-texture x"}));

    // Shapes, a value written '#' here: the code's chains, the README's
    // placeholders, the man page's italics, and when two shapes agree.
    const auto shown = [](std::string shape) {
        std::replace(shape.begin(), shape.end(), hole, '#');
        return shape;
    };
    const std::string chain = R"(x = "warning: texture " + std::to_string(k) + " shares (" + f(a, b) + ")\n"; y)";
    EXPECT_EQ(shown(chain_shape(chain, 4)), "warning: texture # shares (#)");
    EXPECT_EQ(shown(chain_shape(R"("a %d " "b" + c, d)", 0)), "a # b#");
    EXPECT_EQ(without_comments("a // \"warning: x\"\n\"b // c\" /* \"d\" */ e"), "a                \n\"b // c\"           e");
    struct shape_case {
        std::string got;
        const char* shape;
    };
    const shape_case shapes[] = {
        {readme_shape("warning: node I opaque list command K: address 0xXXXXXXXX could not be kept"),
         "warning: node # opaque list command #: address 0x# could not be kept"},
        {readme_shape("op N: <op> requires <field>"), "op #: # requires #"},
        {readme_shape("op N: unknown op type '...'"), "op #: unknown op type '#'"},
        {readme_shape("warning: nodes/NNN-opa.dl: Done (REASON) in G_SETTIMG"), "warning: nodes/#-opa.dl: Done (#) in #"},
        {roff_shape(R"(.BI "warning: " N " more addresses could not be kept" .)"), "warning: # more addresses could not be kept"},
        {roff_shape(R"(.BI "x (" REASON ))"), "x (#)"},
        {roff_shape(R"(.B set\-texture \(dqx\(dq)"), "set-texture \"x\""},
        {roff_shape(R"(.IB file : L ":1: y")"), "#:#:1: y"},
        {roff_shape(R"(.B "a \fIid\fP b")"), "a # b"},
    };
    for (const shape_case& c : shapes) EXPECT_EQ(shown(c.got), c.shape);
    const std::string v(1, hole);
    EXPECT_TRUE(shapes_agree("op " + v + ": add_toggle requires part_name", "op " + v + ": " + v + " requires " + v));
    EXPECT_TRUE(shapes_agree("texture " + v + " is " + v, "texture 4 is BBOX"));
    EXPECT_FALSE(shapes_agree("a " + v + " b", "a c"));
    EXPECT_FALSE(shapes_agree("could not write " + v, "could not create " + v));
}

}  // namespace
