/*
 * Tests the SQLite wrapper against in-memory databases: column readers that refuse any stored type
 * but the one asked for, a row reader whose first failure stays, errors that carry SQLite's own
 * message and primary code, typed positional binding, transactions, the foreign key check, and a
 * failing open. Each test opens its own database through memory(), prepares a statement, steps it
 * once to reach its row, then reads columns by index.
 */
#include "quillet/database/sqlite.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillet::sql {
namespace {

// ":memory:" gives every connection a private database that goes with it, so no test sees
// another's tables. The result is checked with EXPECT because ASSERT cannot be used in a function
// that returns a value.
Connection memory() {
    auto c = Connection::open(":memory:", {});
    EXPECT_TRUE(c);
    return std::move(*c);
}

// One value selected as column "v", read with each reader.
struct ReadCase {
    const char* value_sql;
    const char* reader;
    bool ok;
    std::string expected;  // the value read, or the error text
};

std::string read_with(Statement& st, std::string_view reader) {
    auto show = [](auto r) -> std::string {
        if (!r) return "error: " + r.error().message;
        using V = std::decay_t<decltype(*r)>;
        // decay_t strips the reference that *r gives, and if constexpr compiles only the branch
        // for that result type.
        if constexpr (std::is_same_v<V, std::string>)
            return *r;
        else if constexpr (std::is_same_v<V, bool>)
            return *r ? "true" : "false";
        else if constexpr (std::is_same_v<V, std::optional<std::string>>)
            return r->value_or("<none>");
        else if constexpr (std::is_same_v<V, std::optional<int64_t>>)
            return r->has_value() ? std::to_string(**r) : "<none>";
        else if constexpr (std::is_same_v<V, std::optional<double>>)
            return r->has_value() ? std::to_string(**r) : "<none>";
        else
            return std::to_string(*r);
    };
    if (reader == "text") return show(st.text(0));
    if (reader == "integer") return show(st.integer(0));
    if (reader == "real") return show(st.real(0));
    if (reader == "boolean") return show(st.boolean(0));
    if (reader == "optional_text") return show(st.optional_text(0));
    if (reader == "optional_integer") return show(st.optional_integer(0));
    return show(st.optional_real(0));
}

// A failing case's text is compared with "error: " put in front of it. Optional readers accept
// NULL but still refuse another type, so a blob read as optional_text fails. A boolean is true
// only for the integer 1, so 2 reads as false.
TEST(sqlite_columns, reads_check_the_stored_type) {
    const ReadCase cases[] = {
        {"'abc'", "text", true, "abc"},
        {"42", "integer", true, "42"},
        {"2.5", "real", true, "2.500000"},
        {"3", "real", true, "3.000000"},  // an integer widens to a real
        {"1", "boolean", true, "true"},
        {"0", "boolean", true, "false"},
        {"2", "boolean", true, "false"},  // true only for exactly 1
        {"NULL", "optional_text", true, "<none>"},
        {"NULL", "optional_integer", true, "<none>"},
        {"NULL", "optional_real", true, "<none>"},
        {"7", "optional_integer", true, "7"},
        // SQLite would convert these silently; here they fail.
        {"42", "text", false, "Invalid column type Integer at index: 0, name: v"},
        {"'42'", "integer", false, "Invalid column type Text at index: 0, name: v"},
        {"2.5", "integer", false, "Invalid column type Real at index: 0, name: v"},
        {"'x'", "real", false, "Invalid column type Text at index: 0, name: v"},
        {"NULL", "text", false, "Invalid column type Null at index: 0, name: v"},
        {"NULL", "boolean", false, "Invalid column type Null at index: 0, name: v"},
        {"x'00'", "optional_text", false, "Invalid column type Blob at index: 0, name: v"},
        {"1.0", "boolean", false, "Invalid column type Real at index: 0, name: v"},
        {"CAST(x'ff41' AS TEXT)", "text", false, "Conversion error from type Text at index: 0, invalid utf-8"},
    };
    Connection c = memory();
    for (const auto& tc : cases) {
        auto st = c.prepare(std::string("SELECT ") + tc.value_sql + " AS v");
        ASSERT_TRUE(st);
        // step yields whether a row came; value_or(false) makes a step error fail just as a
        // missing row would.
        ASSERT_TRUE(st->step().value_or(false));
        const std::string got = read_with(*st, tc.reader);
        EXPECT_EQ(got, tc.ok ? tc.expected : "error: " + tc.expected) << tc.value_sql << " as " << tc.reader;
    }
}

TEST(sqlite_columns, first_failure_sticks_for_the_whole_row) {
    Connection c = memory();
    auto st = c.prepare("SELECT 'a' AS one, NULL AS two, 'c' AS three");
    ASSERT_TRUE(st && st->step().value_or(false));
    // Columns reads one column after another from the stepped row. The NULL in column two fails
    // and reads as "", and the read after it still gives "c", but the error kept is that first
    // one, at index 1.
    Columns cols(*st);
    EXPECT_EQ(cols.text(), "a");
    EXPECT_EQ(cols.text(), "");
    EXPECT_EQ(cols.text(), "c");
    ASSERT_FALSE(cols);
    EXPECT_EQ(cols.error().message, "Invalid column type Null at index: 1, name: two");
}

TEST(sqlite_connection, errors_carry_sqlites_own_text) {
    Connection c = memory();
    // The batch runs in order and stops at the missing table, so the CREATE and the first INSERT
    // stay, which is why the count below is 1.
    auto r =
        c.exec("CREATE TABLE a(x); INSERT INTO a VALUES (1); INSERT INTO nope VALUES (2); INSERT INTO a VALUES (3);");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no such table: nope");
    // SQLite's primary result codes: 1 is SQLITE_ERROR here, 19 is SQLITE_CONSTRAINT below.
    EXPECT_EQ(r.error().primary(), 1);
    // A batch stops at the first failure; the statements before it stay applied.
    auto n = c.prepare("SELECT count(*) FROM a");
    ASSERT_TRUE(n && n->step().value_or(false));
    EXPECT_EQ(n->integer(0).value(), 1);

    auto p = c.prepare("SELEC 1");
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "near \"SELEC\": syntax error");

    ASSERT_TRUE(c.exec("CREATE TABLE u(k TEXT PRIMARY KEY, v INTEGER NOT NULL)"));
    auto dup = c.execute("INSERT INTO u VALUES (?1,?2)", "k", 1);
    ASSERT_TRUE(dup);
    dup = c.execute("INSERT INTO u VALUES (?1,?2)", "k", 2);
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().message, "UNIQUE constraint failed: u.k");
    EXPECT_EQ(dup.error().primary(), 19);

    auto st = c.prepare("SELECT ?1");
    ASSERT_TRUE(st);
    // The statement has only ?1, so binding index 2 fails with SQLite's range message.
    auto b = st->bind(2, int64_t{1});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "column index out of range");
}

TEST(sqlite_connection, binds_positional_parameters_by_type) {
    Connection c = memory();
    auto st = c.prepare("SELECT typeof(?1), typeof(?2), typeof(?3), typeof(?4), typeof(?5), ?6, length(?7)");
    ASSERT_TRUE(st);
    // bind_all binds its arguments to ?1 to ?7 in order: a bool binds as an integer, an empty
    // optional as NULL, and an empty string_view as zero-length text.
    ASSERT_TRUE(st->bind_all("t", int64_t{1}, 1.5, true, std::optional<std::string>{}, std::optional<int64_t>{9},
                             std::string_view{}));
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->text(0).value(), "text");
    EXPECT_EQ(st->text(1).value(), "integer");
    EXPECT_EQ(st->text(2).value(), "real");
    EXPECT_EQ(st->text(3).value(), "integer");  // bool as 0/1
    EXPECT_EQ(st->text(4).value(), "null");
    EXPECT_EQ(st->integer(5).value(), 9);
    EXPECT_EQ(st->integer(6).value(), 0);  // an empty text stays TEXT, not NULL
}

TEST(sqlite_transaction, rolls_back_unless_committed) {
    Connection c = memory();
    ASSERT_TRUE(c.exec("CREATE TABLE a(x)"));
    {
        // A Transaction dropped without commit rolls back its work, so row 1 is gone and only "2"
        // is left for group_concat.
        auto tx = Transaction::begin(c);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c.exec("INSERT INTO a VALUES (1)"));
    }  // dropped without commit
    EXPECT_FALSE(c.in_transaction());
    {
        auto tx = Transaction::begin(c);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(c.exec("INSERT INTO a VALUES (2)"));
        ASSERT_TRUE(tx->commit());
    }
    auto st = c.prepare("SELECT group_concat(x) FROM a");
    ASSERT_TRUE(st && st->step().value_or(false));
    EXPECT_EQ(st->optional_text(0).value(), std::optional<std::string>("2"));
}

TEST(sqlite_connection, foreign_key_check_names_the_first_offending_table) {
    Connection c = memory();
    ASSERT_TRUE(c.exec("CREATE TABLE p(id TEXT PRIMARY KEY); CREATE TABLE ch(pid TEXT REFERENCES p(id));"));
    // The check gives nothing when no row breaks a reference, and otherwise the first table that
    // holds one.
    EXPECT_EQ(c.foreign_key_check().value(), std::nullopt);
    ASSERT_TRUE(c.exec("INSERT INTO ch VALUES ('ghost')"));  // foreign keys are off by default
    EXPECT_EQ(c.foreign_key_check().value(), std::optional<std::string>("ch"));
}

TEST(sqlite_connection, open_fails_with_sqlites_message) {
    // The folder does not exist, so SQLite cannot create the file, and its message is passed on as
    // is.
    auto c = Connection::open("/nonexistent-dir-for-quillet/x/app.db", {});
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "unable to open database file");
}

}  // namespace
}  // namespace quillet::sql
