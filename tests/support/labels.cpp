/*
 * Keeps one registry of the needs that tables of cases declared, filled by declare and read by
 * declared and writeNeeds. A need is stored under the bare name of the table's class and looked up
 * by the last part of a suite's name, so the two must agree. What is declared after writeNeeds ran
 * is not in its file.
 */
#include "labels.hpp"

#include <gtest/gtest.h>

#include <cxxabi.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace test {

namespace {

// The tables that declared needs, by the name of their class.
std::map<std::string, std::set<Need>>& tables() {
    // Built at its first use, so that a declaration made while another file's statics are
    // initialized finds it ready.
    static std::map<std::string, std::set<Need>> byName;
    return byName;
}

// A class's own name, as TEST_P names its suite: "Faults" for
// "(anonymous namespace)::Faults".
std::string className(const std::type_info& type) {
    int status = 0;
    const std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                           &std::free);
    if (status != 0) {
        throw std::runtime_error(std::string("cannot demangle ") + type.name());
    }
    // Views the buffer that `name` frees on return, so the result is a copy. In "test::Faults" the
    // last colons are at 4, and the name starts at 6.
    const std::string_view full(name.get());
    const auto colons = full.rfind("::");
    return std::string(colons == std::string_view::npos ? full : full.substr(colons + 2));
}

// The class of a suite's table: "Faults" for the cases of "Input/Faults".
std::string_view tableOf(std::string_view suite) {
    const auto slash = suite.rfind('/');
    return slash == std::string_view::npos ? suite : suite.substr(slash + 1);
}

}  // namespace

std::string_view label(Need need) {
    switch (need) {
        case Need::strace:
            return "strace";
        case Need::fuse:
            return "fuse";
        case Need::mount:
            return "mount";
    }
    return "?";
}

bool declare(const std::type_info& table, Need need) {
    // Classes of one name in different namespaces share an entry, and their needs add up.
    tables()[className(table)].insert(need);
    return true;
}

bool declared(Need need) {
    const auto* running = testing::UnitTest::GetInstance()->current_test_info();
    if (running == nullptr) {
        return true;
    }
    const auto table = tables().find(std::string(tableOf(running->test_suite_name())));
    return table != tables().end() && table->second.contains(need);
}

void writeNeeds(const std::filesystem::path& file) {
    std::ofstream out(file, std::ios::trunc);
    const auto& all = *testing::UnitTest::GetInstance();
    for (int i = 0; i < all.total_test_suite_count(); ++i) {
        const std::string_view suite = all.GetTestSuite(i)->name();
        const auto table = tables().find(std::string(tableOf(suite)));
        if (table == tables().end()) {
            continue;
        }
        for (const Need need : table->second) {
            out << suite << ' ' << label(need) << '\n';
        }
    }
    // Closing flushes what is still buffered, so that a failed last write shows in the check
    // below.
    out.close();
    if (!out) {
        throw std::runtime_error("cannot write " + file.string());
    }
}

}  // namespace test
