/*
 * Points a capture command at a given file and recognises the two target scope texts.
 */
#include "scan/legacy_scan_inputs.h"

namespace orvane::scan {

radio::HackrfInvocation with_capture_file(radio::HackrfInvocation inv, const std::string& file) {
    // Stops one short of the end, so a trailing -r without a value is left alone.
    for (std::size_t i = 0; i + 1 < inv.argv.size(); ++i) {
        if (inv.argv[i] == "-r") {
            inv.argv[i + 1] = file;
            break;
        }
    }
    return inv;
}

bool is_target_scope_text(const std::string& scope) {
    return scope == "Targets + Harmonics" || scope == "Targets Only";
}

}  // namespace orvane::scan
