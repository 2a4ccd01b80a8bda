/*
 * Checks how JSON is read into TrackPatch and ExportOptions records and how those records,
 * CacheInfo and AppInfo are written back as JSON text. Each table case parses its input, runs the
 * reader and compares a one-line rendering: the patch fields joined by '|', or the options written
 * out again. A refusal is rendered as "error: " plus the reader's message. The expected error
 * texts pin down the wording, the order in which fields are checked and the length rules. A change
 * to the reader that moves a check therefore changes these strings.
 */
#include "quillet/records.hpp"

#include <gtest/gtest.h>

namespace quillet {
namespace {

using nlohmann::json;

// A TrackPatch shown compactly: each field or "-" when absent.
std::string show(const std::expected<TrackPatch, std::string>& r) {
    // A refusal becomes its message, so success and error cases share one expected column; error()
    // is read only when r holds no value.
    if (!r) return "error: " + r.error();
    // f renders an optional through fmt, or "-" when it is empty. fmt is passed per field because
    // each field has its own type.
    auto f = [](const auto& o, auto fmt) { return o ? fmt(*o) : std::string("-"); };
    // Fields are joined as name|muted|volume|sort_order. Volume goes through the JSON dump, so an
    // input of 1 shows as 1.0 and 0.5 stays 0.5, as the expected strings require.
    return f(r->name, [](const std::string& s) { return s; }) + "|" +
           f(r->muted, [](bool b) { return std::string(b ? "true" : "false"); }) + "|" +
           f(r->volume, [](double v) { return nlohmann::json(v).dump(); }) + "|" +
           f(r->sort_order, [](int64_t v) { return std::to_string(v); });
}

// Options that were read are shown through export_options_json itself, so these cases check the
// reader and the writer together, with every field written out and defaults filled in.
std::string show(const std::expected<ExportOptions, std::string>& r) {
    if (!r) return "error: " + r.error();
    return export_options_json(*r);
}

TEST(track_patch, reads_objects_and_arrays) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // Objects are read by key: absent or null keys stay empty, and unknown keys such as color are
    // ignored. Arrays are read by position and must hold exactly 4 elements. sort_order takes only
    // JSON integers that fit in int64. 2.0 and 1e3 are floats and are refused by type, while
    // 9223372036854775808, one past the int64 maximum, is refused as an invalid value.
    const Case cases[] = {
        {R"({"volume":0.5})", "-|-|0.5|-"},
        {R"({})", "-|-|-|-"},
        {R"({"muted":null,"name":null})", "-|-|-|-"},  // null means absent
        {R"({"name":"Boom","muted":true,"volume":1,"sort_order":-3,"color":"red"})", "Boom|true|1.0|-3"},
        {R"({"sort_order":2})", "-|-|-|2"},
        {R"({"sort_order":9223372036854775807})", "-|-|-|9223372036854775807"},
        {R"(["A",false,0.25,7])", "A|false|0.25|7"},
        {R"([null,null,null,null])", "-|-|-|-"},
        // Refusals, in the JSON reader's words.
        {R"({"muted":1})", "error: invalid type: integer `1`, expected a boolean"},
        {R"({"name":5})", "error: invalid type: integer `5`, expected a string"},
        {R"({"volume":"loud"})", "error: invalid type: string \"loud\", expected f64"},
        {R"({"volume":true})", "error: invalid type: boolean `true`, expected f64"},
        {R"({"sort_order":2.0})", "error: invalid type: floating point `2.0`, expected i64"},
        {R"({"sort_order":2.5})", "error: invalid type: floating point `2.5`, expected i64"},
        {R"({"sort_order":1e3})", "error: invalid type: floating point `1000.0`, expected i64"},
        // The reader writes floats in plain decimal notation, never with an exponent.
        {R"({"sort_order":1e20})", "error: invalid type: floating point `100000000000000000000.0`, expected i64"},
        {R"({"sort_order":-1.5e-7})", "error: invalid type: floating point `-0.00000015`, expected i64"},
        {R"({"sort_order":1.25e17})", "error: invalid type: floating point `125000000000000000.0`, expected i64"},
        {R"({"sort_order":9223372036854775808})", "error: invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"sort_order":"2"})", "error: invalid type: string \"2\", expected i64"},
        {R"({"sort_order":[]})", "error: invalid type: sequence, expected i64"},
        {R"({"name":{}})", "error: invalid type: map, expected a string"},
        {R"(["A",false,0.25])", "error: invalid length 3, expected struct TrackPatch with 4 elements"},
        {R"([])", "error: invalid length 0, expected struct TrackPatch with 4 elements"},
        {R"(["A",false,0.25,7,8])", "error: invalid length 5, expected fewer elements in array"},
        {R"([1,false,0.25])", "error: invalid type: integer `1`, expected a string"},  // element before length
        {R"("patch")", "error: invalid type: string \"patch\", expected struct TrackPatch"},
        {R"(null)", "error: invalid type: null, expected struct TrackPatch"},
        {R"(3)", "error: invalid type: integer `3`, expected struct TrackPatch"},
        // Keys are read in ascending order: muted comes before name.
        {R"({"name":1,"muted":"x"})", "error: invalid type: string \"x\", expected a boolean"},
    };
    // json::parse throws on malformed text, so every input here is valid JSON and only the
    // reader's verdict is under test.
    for (const auto& tc : cases) EXPECT_EQ(show(read_track_patch(json::parse(tc.input))), tc.expected) << tc.input;
}

TEST(export_options, reads_objects_and_arrays_with_defaults) {
    struct Case {
        const char* input;
        const char* expected;
    };
    // Unlike TrackPatch, an ExportOptions array may be shorter than its five fields: [] and [true]
    // fill the rest with defaults, while six elements are refused. A null for a boolean is an
    // error rather than absent; only output_dir takes null.
    const Case cases[] = {
        {R"({"multicam":true})",
         R"({"replaced_audio":false,"multicam":true,"color_unsynced":false,"unsynced_to_end":false,"output_dir":null})"},
        {R"({"multicam":true,"extra":[1,2]})",
         R"({"replaced_audio":false,"multicam":true,"color_unsynced":false,"unsynced_to_end":false,"output_dir":null})"},
        {R"({"replaced_audio":true,"color_unsynced":true,"unsynced_to_end":true,"output_dir":"/out"})",
         R"({"replaced_audio":true,"multicam":false,"color_unsynced":true,"unsynced_to_end":true,"output_dir":"/out"})"},
        {R"({"output_dir":null})",
         R"({"replaced_audio":false,"multicam":false,"color_unsynced":false,"unsynced_to_end":false,"output_dir":null})"},
        {R"([true])",
         R"({"replaced_audio":true,"multicam":false,"color_unsynced":false,"unsynced_to_end":false,"output_dir":null})"},
        {R"([])",
         R"({"replaced_audio":false,"multicam":false,"color_unsynced":false,"unsynced_to_end":false,"output_dir":null})"},
        {R"([false,true,false,true,"/x"])",
         R"({"replaced_audio":false,"multicam":true,"color_unsynced":false,"unsynced_to_end":true,"output_dir":"/x"})"},
        {R"({"color_unsynced":null})", "error: invalid type: null, expected a boolean"},
        {R"({"multicam":"yes"})", "error: invalid type: string \"yes\", expected a boolean"},
        {R"({"output_dir":3})", "error: invalid type: integer `3`, expected a string"},
        {R"([true,false,false,false,null,1])", "error: invalid length 6, expected fewer elements in array"},
        {R"([null])", "error: invalid type: null, expected a boolean"},
        {R"(true)", "error: invalid type: boolean `true`, expected struct ExportOptions"},
    };
    for (const auto& tc : cases) EXPECT_EQ(show(read_export_options(json::parse(tc.input))), tc.expected) << tc.input;
}

TEST(export_options, json_text_escapes_and_never_fails) {
    // The path holds quotes and the byte 0xff, which is not valid UTF-8.
    ExportOptions o;
    o.output_dir = "/out/\"q\"/b\xff";
    // The writer escapes the quotes and replaces the bad byte with U+FFFD (bytes EF BF BD) instead
    // of failing.
    EXPECT_EQ(export_options_json(o),
              "{\"replaced_audio\":false,\"multicam\":false,\"color_unsynced\":false,"
              "\"unsynced_to_end\":false,\"output_dir\":\"/out/\\\"q\\\"/b\xef\xbf\xbd\"}");
}

TEST(answer_records, cache_info_and_app_info_json) {
    // A default CacheInfo writes zero counts and an empty path.
    EXPECT_EQ(to_json(CacheInfo{}).dump(), R"({"entries":0,"bytes":0,"path":""})");
    // Paths in answer records get the same replacement of invalid UTF-8 as the export options.
    EXPECT_EQ(to_json(CacheInfo{3, 4096, "/c/analysis\xff"}).dump(),
              "{\"entries\":3,\"bytes\":4096,\"path\":\"/c/analysis\xef\xbf\xbd\"}");
    // An absent ffmpeg path is written as null. The version field is whatever app_version holds,
    // so the expected text is built from it.
    EXPECT_EQ(to_json(AppInfo{"/data/dev.quillet.desktop", std::nullopt}).dump(),
              R"({"appDir":"/data/dev.quillet.desktop","engine":"0.4.0","ffmpeg":null,"version":")" +
                  std::string(app_version) + "\"}");
    EXPECT_EQ(
        to_json(AppInfo{"/d", std::filesystem::path("/usr/bin/ffmpeg")}).dump(),
        R"({"appDir":"/d","engine":"0.4.0","ffmpeg":"/usr/bin/ffmpeg","version":")" + std::string(app_version) + "\"}");
}

}  // namespace
}  // namespace quillet
