#pragma once

// What the tests of the records share: files of their own in the test's temporary directory,
// read back whole, and an event of the links over bytes the test keeps.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "link/link_event.h"
#include "record/record_writer.h"

using Bytes = std::vector<std::uint8_t>;

// A name for a file of the test's own in the temporary directory, with nothing there yet. A
// parameterized test's name holds '/', which would name a folder.
inline std::string temporary_path(std::string name)
{
    for (char& c : name) {
        if (c == '/') {
            c = '-';
        }
    }
    std::string path = ::testing::TempDir() + "combridge-" + name;
    std::remove(path.c_str());
    return path;
}

// Such a name for the test that runs: each test of a suite its own file, so that tests run side by
// side (CTest runs each on its own) never share one.
inline std::string test_file_path(const std::string& kind)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    return temporary_path(kind + "-" + test->test_suite_name() + "-" + test->name());
}

inline Bytes file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An event of `kind` over `bytes`, which must outlive it.
inline LinkEvent event_of(LinkEventKind kind, const Bytes& bytes)
{
    LinkEvent event;
    event.kind = kind;
    event.bytes = bytes.data();
    event.count = bytes.size();
    return event;
}

// An outcome by its name in a failure message, not as a byte.
inline void PrintTo(RecordOutcome outcome, std::ostream* os)
{
    switch (outcome) {
    case RecordOutcome::DONE:
        *os << "DONE";
        return;
    case RecordOutcome::FAILED:
        *os << "FAILED";
        return;
    case RecordOutcome::REOPEN_FAILED:
        *os << "REOPEN_FAILED";
        return;
    case RecordOutcome::RESUMED:
        *os << "RESUMED";
        return;
    case RecordOutcome::NOT_FOLLOWED:
        *os << "NOT_FOLLOWED";
        return;
    case RecordOutcome::RESUME_NOT_FOLLOWED:
        *os << "RESUME_NOT_FOLLOWED";
        return;
    }
    *os << static_cast<int>(outcome);
}

inline void PrintTo(RecordStatus status, std::ostream* os)
{
    switch (status) {
    case RecordStatus::OFF:
        *os << "OFF";
        return;
    case RecordStatus::ON:
        *os << "ON";
        return;
    case RecordStatus::STOPPED:
        *os << "STOPPED";
        return;
    }
    *os << static_cast<int>(status);
}
