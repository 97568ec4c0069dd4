#pragma once
// The start-up dependency table: what this build links and which HackRF tools
// are on PATH. It only lists; nothing is installed or refused on its account.
#include <string>
#include <vector>

namespace orvane::app {

enum class DependencyKind { Library, Tool };

struct DependencyRow {
    std::string name;
    DependencyKind kind = DependencyKind::Library;
    bool required = false;
    bool available = false;
    std::string detail;
    std::string purpose;
};

// The eleven rows in their fixed order. Prints the table (with the hardware
// summary line) when print_output is set.
std::vector<DependencyRow> check_and_list_dependencies(bool print_output);

// The printed table for given rows and hardware summary, line by line.
std::string format_dependency_table(const std::vector<DependencyRow>& rows,
                                    const std::string& hw_summary);

// The GUI toolkit's patch level as built against ("8.6.13"); empty in a
// build without the desktop.
std::string toolkit_patch_level();

// A tool row: the full path found on PATH, else "NOT FOUND IN PATH".
DependencyRow tool_row(const std::string& tool, bool required, const std::string& purpose);

}  // namespace orvane::app
