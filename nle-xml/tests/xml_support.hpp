// Test support: runs xmllint over documents and reads them back into a small element tree
// (elements, attributes and text; enough for the documents our writers produce).
#pragma once

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace nle_xml::testing {

inline const char* const fcpxml_dtd = QUILLET_FCPXML_DTD;

struct LintResult {
    int status = -1;
    std::string output;  // xmllint's messages
};

// Writes `document` to a file of its own under the temporary folder and runs xmllint on it with
// `flags` ("--noout", "--noout --dtdvalid <dtd>").
inline LintResult xmllint(const std::string& document, const std::string& flags, const std::string& tag) {
    // One folder per process: test processes run side by side.
    const auto dir = std::filesystem::temp_directory_path() / ("nle_xml_tests_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / (tag + ".xml");
    {
        std::ofstream f(path, std::ios::binary);
        f << document;
    }
    LintResult result;
    const std::string cmd = "xmllint " + flags + " '" + path.string() + "' 2>&1";
    FILE* pipe = popen(cmd.c_str(), "r");
    if (pipe == nullptr) return result;
    char buf[4096];
    std::size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
    result.status = pclose(pipe);
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    std::filesystem::remove(dir, ignored);
    return result;
}

inline LintResult validate_fcpxml(const std::string& document, const std::string& tag) {
    return xmllint(document, std::string("--noout --dtdvalid '") + fcpxml_dtd + "'", tag);
}

struct Node {
    std::string name;
    std::map<std::string, std::string> attrs;
    std::string text;
    std::vector<std::unique_ptr<Node>> children;
    Node* parent = nullptr;

    // Child elements named `n`, in order.
    std::vector<const Node*> all(std::string_view n) const {
        std::vector<const Node*> out;
        for (const auto& c : children)
            if (c->name == n) out.push_back(c.get());
        return out;
    }
    const Node* first(std::string_view n) const {
        for (const auto& c : children)
            if (c->name == n) return c.get();
        return nullptr;
    }
    // Text of the first child named `n` ("" when absent).
    std::string child_text(std::string_view n) const {
        const Node* c = first(n);
        return c ? c->text : std::string();
    }
    // Every descendant element named `n`, document order.
    void collect(std::string_view n, std::vector<const Node*>& out) const {
        for (const auto& c : children) {
            if (c->name == n) out.push_back(c.get());
            c->collect(n, out);
        }
    }
    std::vector<const Node*> descendants(std::string_view n) const {
        std::vector<const Node*> out;
        collect(n, out);
        return out;
    }
};

// Malformed output fails the test that reads it (GoogleTest reports the exception), never the
// whole test binary.
struct MalformedXml : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Position of `what` in `s` at or after `from`; malformed when absent.
inline std::size_t find_or_throw(std::string_view s, std::string_view what, std::size_t from) {
    const std::size_t at = s.find(what, from);
    if (at == std::string_view::npos)
        throw MalformedXml("malformed XML: '" + std::string(what) + "' missing after offset " + std::to_string(from));
    return at;
}

inline std::string decode_entities(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '&') {
            out.push_back(s[i]);
            continue;
        }
        const std::size_t semi = find_or_throw(s, ";", i);
        const std::string_view ent = s.substr(i + 1, semi - i - 1);
        if (ent == "amp")
            out += '&';
        else if (ent == "lt")
            out += '<';
        else if (ent == "gt")
            out += '>';
        else if (ent == "quot")
            out += '"';
        else if (ent == "apos")
            out += '\'';
        else if (ent.size() > 1 && ent.size() < 5 && ent[0] == '#' &&
                 ent.substr(1).find_first_not_of("0123456789") == std::string_view::npos)
            out += static_cast<char>(std::stoi(std::string(ent.substr(1))));
        else
            throw MalformedXml("malformed XML: unknown entity &" + std::string(ent) + ";");
        i = semi;
    }
    return out;
}

// Parses a document into its root element; throws MalformedXml on anything it cannot read (check
// well-formedness with xmllint first for a clear message).
inline std::unique_ptr<Node> parse(std::string_view doc) {
    auto root = std::make_unique<Node>();
    Node* cur = root.get();
    // The character at `j`, malformed past the end.
    const auto at = [&](std::size_t j) {
        if (j >= doc.size()) throw MalformedXml("malformed XML: unexpected end of document");
        return doc[j];
    };
    std::size_t i = 0;
    while (i < doc.size()) {
        if (doc[i] != '<') {
            const std::size_t next = std::min(doc.find('<', i), doc.size());
            cur->text += decode_entities(doc.substr(i, next - i));
            i = next;
            continue;
        }
        if (doc.compare(i, 2, "<?") == 0 || doc.compare(i, 2, "<!") == 0) {
            i = find_or_throw(doc, ">", i) + 1;
            continue;
        }
        if (doc.compare(i, 2, "</") == 0) {
            if (cur->parent == nullptr) throw MalformedXml("malformed XML: closing tag without an open element");
            cur = cur->parent;
            i = find_or_throw(doc, ">", i) + 1;
            continue;
        }
        auto node = std::make_unique<Node>();
        std::size_t j = i + 1;
        while (j < doc.size() && doc[j] != ' ' && doc[j] != '>' && doc[j] != '/') ++j;
        node->name = std::string(doc.substr(i + 1, j - i - 1));
        while (true) {
            while (at(j) == ' ') ++j;
            if (at(j) == '>' || at(j) == '/') break;
            const std::size_t eq = find_or_throw(doc, "=", j);
            const std::string key(doc.substr(j, eq - j));
            const char quote = at(eq + 1);
            if (quote != '"' && quote != '\'') throw MalformedXml("malformed XML: unquoted attribute " + key);
            const std::size_t close = find_or_throw(doc, std::string_view(&quote, 1), eq + 2);
            node->attrs[key] = decode_entities(doc.substr(eq + 2, close - eq - 2));
            j = close + 1;
        }
        const bool empty = at(j) == '/';
        i = find_or_throw(doc, ">", j) + 1;
        node->parent = cur;
        Node* raw = node.get();
        cur->children.push_back(std::move(node));
        if (!empty) cur = raw;
    }
    if (cur != root.get()) throw MalformedXml("malformed XML: element <" + cur->name + "> not closed");
    return root;
}

// Text without surrounding whitespace (the indentation between elements).
inline std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(" \n");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \n");
    return s.substr(b, e - b + 1);
}

}  // namespace nle_xml::testing
