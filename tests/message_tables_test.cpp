// The tool's error lines on standard error, as the code writes them and as
// the message tables of README.md ("## Messages") and of the man page
// (DIAGNOSTICS) list them: every line the code can write is in both tables,
// and every line a table lists is one the code can write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const fs::path source_dir = KESTRELMOD_SOURCE_DIR;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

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
    for (const auto& e : fs::recursive_directory_iterator(source_dir / "src")) {
        const std::string ext = e.path().extension().string();
        if (!e.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
        for (code_line& l : code_lines(e.path())) out.push_back(std::move(l));
    }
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
}

}  // namespace
