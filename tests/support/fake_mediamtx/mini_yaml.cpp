/*
 * Turns configuration text into a tree of Node values in two passes. split_lines first reduces the
 * text to numbered lines with their indentation and a body free of comments. Parser then walks
 * them by recursive descent: block, list, map and nested_value share the cursor m_at, while
 * scalar_node decodes a value that stands on one line. Malformed input is thrown as ParseError
 * through fail, and parse_yaml turns it into the error text of its result.
 */
#include "mini_yaml.h"

#include <cstddef>
#include <stdexcept>

namespace fake_mediamtx {
namespace {

// Parser::list rewrites indent and text of an item in place; number stays, so messages still point
// at the source line.
struct Line {
    std::size_t number; // 1-based, for messages
    std::size_t indent;
    std::string text; // without indentation and comment
};

// A type of its own, so that parse_yaml catches refused input and lets other exceptions, such as
// std::bad_alloc, pass.
struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const Line &line, const std::string &what) {
    throw ParseError("yaml: line " + std::to_string(line.number) + ": " + what);
}

// Cuts a comment that starts outside quotes at a '#' after white space or at the start.
std::string strip_comment(const std::string &text) {
    // The quote character now open, or 0 outside quotes; while it is set, a '#' is ordinary text.
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            // Skips the escaped character, so that \" does not end the text; in single quotes a
            // backslash has no such meaning.
            if (c == '\\' && quote == '"') {
                ++i;
            } else if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t')) {
            return text.substr(0, i);
        }
    }
    return text;
}

std::string trim_right(std::string text) {
    // The carriage return is included so that files with CRLF line ends give the same values.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

std::vector<Line> split_lines(const std::string &text) {
    std::vector<Line> lines;
    std::size_t start = 0;
    std::size_t number = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        // Blank and comment lines are counted although they are dropped below, so that the number
        // matches the file.
        ++number;
        std::string raw = text.substr(start, end - start);
        std::size_t indent = 0;
        while (indent < raw.size() && raw[indent] == ' ') {
            ++indent;
        }
        std::string body = trim_right(strip_comment(raw.substr(indent)));
        if (!body.empty()) {
            // Depth is counted in spaces alone, so a tab here would leave it unclear. Lines of
            // nothing but white space were trimmed to empty and do not get this far.
            if (body[0] == '\t') {
                fail(Line{number, indent, body}, "found a tab character that violates indentation");
            }
            lines.push_back(Line{number, indent, body});
        }
        start = end + 1;
    }
    return lines;
}

// Expects text to begin with its opening quote. The closing quote has to be the last character, so
// "a" b is refused rather than cut short.
std::string unquote_double(const Line &line, const std::string &text) {
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            if (i + 1 != text.size()) {
                fail(line, "unexpected text after a quoted scalar");
            }
            return out;
        }
        if (c == '\\') {
            if (++i >= text.size()) {
                // A backslash at the very end leaves the quote open; the failure after the loop
                // reports it.
                break;
            }
            switch (text[i]) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case '\\':
            case '"':
            case '/':
                out += text[i];
                break;
            default:
                fail(line, "found unknown escape character");
            }
            continue;
        }
        out += c;
    }
    fail(line, "could not find end character of double-quoted text");
}

std::string unquote_single(const Line &line, const std::string &text) {
    std::string out;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] == '\'') {
            // A doubled quote stands for one quote character: 'it''s' gives it's.
            if (i + 1 < text.size() && text[i + 1] == '\'') {
                out += '\'';
                ++i;
                continue;
            }
            if (i + 1 != text.size()) {
                fail(line, "unexpected text after a quoted scalar");
            }
            return out;
        }
        out += text[i];
    }
    fail(line, "could not find end character of single-quoted text");
}

// Declared ahead because flow_list and scalar_node call each other.
Node scalar_node(const Line &line, const std::string &text);

// Expects text with both brackets, as scalar_node has checked. "[publish, read]" gives two
// scalars, "[]" gives an empty list, and blank items are skipped.
Node flow_list(const Line &line, const std::string &text) {
    Node node;
    node.kind = Node::Kind::list;
    std::string inner = text.substr(1, text.size() - 2);
    std::size_t start = 0;
    while (start < inner.size()) {
        std::size_t comma = inner.find(',', start);
        if (comma == std::string::npos) {
            comma = inner.size();
        }
        std::string item = inner.substr(start, comma - start);
        const std::size_t first = item.find_first_not_of(' ');
        if (first != std::string::npos) {
            node.list.push_back(scalar_node(line, trim_right(item.substr(first))));
        }
        start = comma + 1;
    }
    return node;
}

Node scalar_node(const Line &line, const std::string &text) {
    Node node;
    // Compared before unquoting, so "null" in quotes stays a scalar with that text while the bare
    // word becomes a null node.
    if (text.empty() || text == "~" || text == "null") {
        return node;
    }
    if (text.front() == '[') {
        if (text.back() != ']') {
            fail(line, "flow sequence is not closed");
        }
        return flow_list(line, text);
    }
    if (text == "{}") {
        node.kind = Node::Kind::map;
        return node;
    }
    node.kind = Node::Kind::scalar;
    if (text.front() == '"') {
        node.scalar = unquote_double(line, text);
    } else if (text.front() == '\'') {
        node.scalar = unquote_single(line, text);
    } else {
        // Numbers and booleans stay text: true is stored as the string "true", and its meaning is
        // left to whoever reads the node.
        node.scalar = text;
    }
    return node;
}

// Splits "key: value" or "key:" outside quotes; nothing when the text is not a map entry.
std::optional<std::pair<std::string, std::string>> split_entry(const Line &line,
                                                               const std::string &text) {
    // Position of the colon that ends the key. The text must not be empty, as front() is read at
    // once; split_lines and list hand over non-empty text.
    std::size_t colon = std::string::npos;
    if (text.front() == '"' || text.front() == '\'') {
        const std::size_t close = text.find(text.front(), 1);
        if (close == std::string::npos) {
            return std::nullopt;
        }
        colon = close + 1;
        if (colon >= text.size() || text[colon] != ':') {
            return std::nullopt;
        }
    } else {
        for (std::size_t i = 0; i < text.size(); ++i) {
            // A colon counts only before a space or at the end, so "a:b" is no entry, while
            // "address: :8554" splits at the first colon and keeps ":8554" as the value.
            if (text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' ')) {
                colon = i;
                break;
            }
        }
        if (colon == std::string::npos) {
            return std::nullopt;
        }
    }
    std::string key = text.substr(0, colon);
    if (key.front() == '"') {
        key = unquote_double(line, key);
    } else if (key.front() == '\'') {
        key = unquote_single(line, key);
    }
    // An empty value tells map to look for it on the following lines.
    std::string value = colon + 1 < text.size() ? text.substr(colon + 1) : "";
    const std::size_t first = value.find_first_not_of(' ');
    value = first == std::string::npos ? "" : value.substr(first);
    return std::make_pair(key, value);
}

// The space matters: "-5" is a plain scalar, not an item.
bool is_item(const std::string &text) { return text == "-" || text.rfind("- ", 0) == 0; }

// Each method starts with m_at on the first line it may use and leaves it on the first line it did
// not consume, which is how a nested block hands control back to its parent.
class Parser {
  public:
    explicit Parser(std::vector<Line> lines) : m_lines(std::move(lines)) {}

    Node document() {
        if (m_lines.empty()) {
            return Node{};
        }
        Node root = block(m_lines[0].indent);
        // Lines are left over when one is indented less than the first, or when a list at the top
        // is followed by a key.
        if (m_at < m_lines.size()) {
            fail(m_lines[m_at], "did not find expected key");
        }
        return root;
    }

  private:
    Node block(std::size_t indent) {
        return is_item(m_lines[m_at].text) ? list(indent) : map(indent);
    }

    Node list(std::size_t indent) {
        Node node;
        node.kind = Node::Kind::list;
        while (m_at < m_lines.size() && m_lines[m_at].indent == indent &&
               is_item(m_lines[m_at].text)) {
            Line &line = m_lines[m_at];
            if (line.text == "-") {
                ++m_at;
                node.list.push_back(nested_value(indent, false));
                continue;
            }
            // Treat the item's content as a line of its own, two columns further in.
            std::string content = line.text.substr(2);
            // Always finds something: split_lines trimmed the right end, so an item without
            // content is "-" and was handled above.
            const std::size_t first = content.find_first_not_of(' ');
            line.indent = indent + 2 + first;
            line.text = content.substr(first);
            if (split_entry(line, line.text)) {
                // m_at is not advanced, so map reads the rewritten line as its first entry. For "-
                // user: a" at indent 0 the line becomes "user: a" at indent 2, and a following "
                // pass: b" joins the same map.
                node.list.push_back(map(line.indent));
            } else {
                node.list.push_back(scalar_node(line, line.text));
                ++m_at;
            }
        }
        return node;
    }

    Node map(std::size_t indent) {
        Node node;
        node.kind = Node::Kind::map;
        while (m_at < m_lines.size() && m_lines[m_at].indent == indent &&
               !is_item(m_lines[m_at].text)) {
            const Line &line = m_lines[m_at];
            auto entry = split_entry(line, line.text);
            if (!entry) {
                fail(line, "could not find expected ':'");
            }
            // Keys are compared after unquoting, so a and "a" count as the same key.
            for (const auto &existing : node.map) {
                if (existing.first == entry->first) {
                    fail(line, "mapping key \"" + entry->first + "\" already defined");
                }
            }
            // Moves on first, since nested_value looks at the line after the key. The reference
            // line stays valid because m_lines is never resized.
            ++m_at;
            Node value = entry->second.empty() ? nested_value(indent, true)
                                               : scalar_node(line, entry->second);
            node.map.emplace_back(entry->first, std::move(value));
        }
        // A deeper line here belongs to no key, as in "a: 1" followed by "  b: 2", where a already
        // has its value.
        if (m_at < m_lines.size() && m_lines[m_at].indent > indent) {
            fail(m_lines[m_at], "mapping values are not allowed in this context");
        }
        return node;
    }

    // The value of a key (or an item) written on the following lines, if any.
    Node nested_value(std::size_t indent, bool list_may_share_indent) {
        if (m_at >= m_lines.size()) {
            return Node{};
        }
        const Line &next = m_lines[m_at];
        if (next.indent > indent) {
            return block(next.indent);
        }
        // True for a key, whose items may stand at its own indentation. For a bare "-" it is
        // false, or the next item of the same list would be taken as its nested value.
        if (list_may_share_indent && next.indent == indent && is_item(next.text)) {
            return list(indent);
        }
        return Node{};
    }

    std::vector<Line> m_lines;
    std::size_t m_at = 0;
};

} // namespace

// A node of another kind has no entries, so the result is null there too. The pointer leads into
// this node and is valid only while the node lives and its map is unchanged.
const Node *Node::find(const std::string &key) const {
    for (const auto &entry : map) {
        if (entry.first == key) {
            return &entry.second;
        }
    }
    return nullptr;
}

// Empty text, or text of comments alone, succeeds with a null node as root; root is left unset
// only on an error.
ParseResult parse_yaml(const std::string &text) {
    try {
        return ParseResult{Parser(split_lines(text)).document(), ""};
    } catch (const ParseError &error) {
        return ParseResult{std::nullopt, error.what()};
    }
}

} // namespace fake_mediamtx
