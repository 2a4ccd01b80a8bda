// Indented XML text for the writers: one element or text line per line, two spaces per level of
// nesting, the level kept by the element guards rather than by the callers. Callers escape
// content and attribute values (`escape`, `escape_attribute`) before they pass them in.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace nle_xml::detail {

class XmlEmitter {
  public:
    // Appends to `out`, starting at nesting level 0.
    explicit XmlEmitter(std::string& out) : out_(out) {}

    // One line at the current level.
    template <typename... Args>
    void line(fmt::format_string<Args...> format, Args&&... args) {
        out_.append(2 * depth_, ' ');
        fmt::format_to(std::back_inserter(out_), format, std::forward<Args>(args)...);
        out_.push_back('\n');
    }

    // "<tag>value</tag>" on one line.
    template <typename T>
    void leaf(std::string_view tag, const T& value) {
        line("<{0}>{1}</{0}>", tag, value);
    }

    // "<tag attributes/>" on one line.
    template <typename... Args>
    void empty(std::string_view tag, fmt::format_string<Args...> attributes, Args&&... args) {
        line("<{} {}/>", tag, fmt::format(attributes, std::forward<Args>(args)...));
    }

    // An element with children: its start tag when made, its end tag when it goes out of scope;
    // what is written in between sits one level deeper.
    class Element {
      public:
        Element(XmlEmitter& xml, std::string_view tag) : xml_(xml), tag_(tag) { ++xml_.depth_; }
        ~Element() {
            --xml_.depth_;
            xml_.line("</{}>", tag_);
        }
        Element(const Element&) = delete;
        Element& operator=(const Element&) = delete;

      private:
        XmlEmitter& xml_;
        std::string_view tag_;  // a literal: outlives the element
    };

    // "<tag>" now, "</tag>" when the returned element ends.
    [[nodiscard]] Element element(std::string_view tag) {
        line("<{}>", tag);
        return Element(*this, tag);
    }

    // "<tag attributes>" now, "</tag>" when the returned element ends.
    template <typename... Args>
    [[nodiscard]] Element element(std::string_view tag, fmt::format_string<Args...> attributes, Args&&... args) {
        line("<{} {}>", tag, fmt::format(attributes, std::forward<Args>(args)...));
        return Element(*this, tag);
    }

  private:
    std::string& out_;
    std::size_t depth_ = 0;  // nesting level of the next line
};

}  // namespace nle_xml::detail
