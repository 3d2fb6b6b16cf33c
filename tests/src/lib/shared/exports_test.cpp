// The shared library exports exactly the committed list of qel_* names: no
// C++ symbol and no internal name leaks, and the generated list agrees.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Returning a set drops order and duplicates, so lists compare by their names alone. A file that
// cannot be opened fails the test but still yields an empty set, because a fatal assertion cannot
// be used in a function that returns a value.
std::set<std::string> read_list(const char* path)
{
    std::set<std::string> names;
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    for (std::string line; std::getline(in, line);) {
        // Blank lines and # comments are not names.
        if (!line.empty() && line[0] != '#')
            names.insert(line);
    }
    return names;
}

// The defined dynamic symbols of the library (nm -D --defined-only).
std::set<std::string> dynamic_symbols(const char* library)
{
    std::set<std::string> names;
    const std::string cmd = std::string("nm -D --defined-only '") + library + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr);
    // The check above only records the failure, so this return keeps the null stream away from
    // fgets and pclose.
    if (p == nullptr)
        return names;
    char line[512];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
        std::istringstream in(line);
        std::string addr, type, name;
        // A defined symbol is printed as address, type and name; a line with fewer than three
        // fields is skipped.
        if (in >> addr >> type >> name)
            names.insert(name);
    }
    // This is the exit status of the command, so a library that nm cannot read fails here.
    EXPECT_EQ(::pclose(p), 0);
    return names;
}

TEST(Exports, LibraryExportsExactlyTheCommittedList)
{
    const auto committed = read_list(QEL_EXPORTS_COMMITTED);
    const auto exported = dynamic_symbols(QEL_SHARED_LIBRARY);
    // With no symbols the loop below would check nothing and pass.
    ASSERT_FALSE(exported.empty());
    for (const auto& name : exported) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test: qel_init gives 0, and a name without the prefix gives npos.
        EXPECT_EQ(name.rfind("qel_", 0), 0u) << "exported outside the interface: " << name;
        EXPECT_NE(name.rfind("_Z", 0), 0u) << "C++ symbol exported: " << name;
        EXPECT_EQ(committed.count(name), 1u) << "exported but not in the committed list: " << name;
    }
    // The loop above finds extra exports; this one finds names that have gone missing from the
    // library.
    for (const auto& name : committed)
        EXPECT_EQ(exported.count(name), 1u) << "listed but not exported: " << name;
}

TEST(Exports, GeneratedListMatchesTheCommittedList)
{
    EXPECT_EQ(read_list(QEL_EXPORTS_GENERATED), read_list(QEL_EXPORTS_COMMITTED));
}

TEST(Exports, InternalMembersStayHidden)
{
    const auto exported = dynamic_symbols(QEL_SHARED_LIBRARY);
    // Many of these begin with qel_, so the prefix check alone would let them through.
    for (const char* hidden : {"qel_fill_error", "qel_error_message", "qel_vxm_kind_check",
                               "qel_vxm_attribute_group", "qel_vxm_build_tables", "qel_get_attr_u32",
                               "qel_has_attr", "qel_shared_attribute_check", "qel_attribute_display_name",
                               "shell_path", "uzmc_open_by_index"})
        EXPECT_EQ(exported.count(hidden), 0u) << hidden;
    // These are named here independently of the committed list, so dropping one from both the list
    // and the library is still noticed.
    for (const char* visible : {"qel_init", "qel_fini", "qel_is_driver_loaded", "qel_set_errorf",
                                "qel_register_error_messages", "qel_destroy", "qel_serial_number",
                                "qel_has_has_adapter", "qel_vxm_format_set_size_pct"})
        EXPECT_EQ(exported.count(visible), 1u) << visible;
}

}  // namespace
