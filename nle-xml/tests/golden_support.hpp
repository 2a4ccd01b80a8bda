// Golden files: a writer's output for a fixed timeline, kept under tests/golden. Set
// QUILLET_UPDATE_GOLDEN=1 to rewrite them after an intended change (then review the diff).
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace nle_xml::testing {

inline void expect_golden(const std::string& document, const std::string& file_name) {
    const std::string path = std::string(QUILLET_SOURCE_DIR) + "/nle-xml/tests/golden/" + file_name;
    if (const char* update = std::getenv("QUILLET_UPDATE_GOLDEN"); update && std::string(update) == "1") {
        std::ofstream(path, std::ios::binary) << document;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << "missing golden file " << path;
    std::stringstream expected;
    expected << in.rdbuf();
    EXPECT_EQ(document, expected.str()) << "output differs from " << path;
}

}  // namespace nle_xml::testing
