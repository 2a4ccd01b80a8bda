// Test support: the structural check of an FCP7 document (links, master clips, file ids, source
// ranges), shared by the writer's tests and the export job's.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "xml_support.hpp"

namespace nle_xml::testing {

inline std::vector<const Node*> sequences(const Node& root) {
    return root.first("xmeml")->first("project")->first("children")->all("sequence");
}

// The clipitems of each track of a sequence's "video" or "audio" section.
inline std::vector<std::vector<const Node*>> tracks_of(const Node& sequence, std::string_view kind) {
    std::vector<std::vector<const Node*>> out;
    for (const Node* t : sequence.first("media")->first(kind.data())->all("track")) out.push_back(t->all("clipitem"));
    return out;
}

inline long long num(const Node& n, std::string_view child) {
    return std::stoll(n.child_text(child));
}

// Canonical text of a subtree, to compare repeated file elements.
inline void serialise(const Node& n, std::string& out) {
    out += "<" + n.name;
    for (const auto& [k, v] : n.attrs) out += " " + k + "=" + v;
    out += ">" + trimmed(n.text);
    for (const auto& c : n.children) serialise(*c, out);
    out += "</" + n.name + ">";
}

// Everything an importer relies on: links address their clipitems by media type, track and
// clip index; master clips and file ids resolve and agree; every item's source range matches
// its timeline range. Returns the problems found.
inline std::vector<std::string> structural_problems(const std::string& doc) {
    std::vector<std::string> problems;
    const auto root = parse(doc);
    std::set<std::string> master_ids;
    for (const Node* c : root->descendants("clip")) {
        master_ids.insert(c->attrs.at("id"));
        if (c->child_text("masterclipid") != c->attrs.at("id")) problems.push_back("master clip id mismatch");
    }
    std::map<std::string, std::string> files;
    for (const Node* f : root->descendants("file")) {
        std::string text;
        serialise(*f, text);
        const auto [it, fresh] = files.emplace(f->attrs.at("id"), text);
        if (!fresh && it->second != text) problems.push_back("file " + it->first + " differs between uses");
    }
    for (const Node* c : root->descendants("masterclipid"))
        if (!master_ids.contains(c->text)) problems.push_back("unresolved masterclipid " + c->text);
    for (const Node* seq : sequences(*root)) {
        const std::map<std::string, std::vector<std::vector<const Node*>>> sections{
            {"video", tracks_of(*seq, "video")}, {"audio", tracks_of(*seq, "audio")}};
        std::set<std::string> ids;
        for (const auto& [kind, tracks] : sections) {
            for (const auto& track : tracks) {
                for (const Node* item : track) {
                    const std::string id = item->attrs.at("id");
                    if (!ids.insert(id).second) problems.push_back("duplicate clipitem " + id);
                    if (num(*item, "end") - num(*item, "start") != num(*item, "out") - num(*item, "in"))
                        problems.push_back("range mismatch in " + id);
                    if (num(*item, "end") <= num(*item, "start")) problems.push_back("empty item " + id);
                    const auto links = item->all("link");
                    bool self = links.empty();
                    for (const Node* l : links) {
                        const std::string ref = l->child_text("linkclipref");
                        self = self || ref == id;
                        const auto& target_tracks = sections.at(l->child_text("mediatype"));
                        const auto ti = num(*l, "trackindex");
                        const auto ci = num(*l, "clipindex");
                        if (ti < 1 || ti > static_cast<long long>(target_tracks.size()) || ci < 1 ||
                            ci > static_cast<long long>(target_tracks[ti - 1].size()) ||
                            target_tracks[ti - 1][ci - 1]->attrs.at("id") != ref) {
                            problems.push_back("link from " + id + " does not address " + ref);
                        }
                    }
                    if (!self) problems.push_back("links of " + id + " omit itself");
                }
            }
        }
    }
    return problems;
}

}  // namespace nle_xml::testing
