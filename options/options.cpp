/*
 * Turns a command line into a CliSettings record, or into help or error text, by walking the
 * option table. parse_command_line() starts from default_settings(), which merges table defaults
 * with the values read_environment_defaults() found, then makes two passes: the first resolves
 * switch names through find_option(), the second consumes values and writes them with
 * store_value() or store_flag(). Both writers reach the record through the row's member pointer.
 * Rows are held by pointer between the passes, which relies on option_table() returning the same
 * storage on each call.
 */
#include "options/options.h"

#include "base/numeric.h"
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

namespace orvane::options {

namespace {

// "-5", "-0.5", "-.5": a value, not a switch (the table has no switch that
// looks like a negative number).
bool looks_like_negative_number(std::string_view s) {
    // Only plain decimals pass: "-.5" has its dot at 0 and "5" after it, while "-5." fails on the
    // empty tail and "-1e5" on the letter. Text rejected here counts as a switch, so as a value it
    // has to follow "=".
    if (s.size() < 2 || s[0] != '-')
        return false;
    const std::string_view body = s.substr(1);
    const auto all_digits = [](std::string_view d) {
        return !d.empty() &&
               std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t dot = body.find('.');
    if (dot == std::string_view::npos)
        return all_digits(body);
    return (dot == 0 || all_digits(body.substr(0, dot))) && all_digits(body.substr(dot + 1));
}

std::string display_names(const OptionSpec& o) {
    return o.alias.empty() ? std::string(o.name) : fmt::format("{}/{}", o.name, o.alias);
}

std::string quote_list(const std::vector<std::string_view>& items) {
    std::string out;
    for (const auto& c : items) {
        if (!out.empty())
            out += ", ";
        out += fmt::format("'{}'", c);
    }
    return out;
}

// Stores one value (or the type's empty value for an empty default) into its
// target; returns an error text naming the switch on failure.
std::optional<std::string> store_value(const OptionSpec& o, const std::string& text, CliSettings& s,
                                       bool is_default) {
    // Table defaults skip the choice check; text from the user must match a choice exactly,
    // including case.
    if (!o.choices.empty() && !is_default) {
        bool ok = false;
        for (const auto& c : o.choices)
            ok = ok || c == text;
        if (!ok) {
            return fmt::format("argument {}: invalid choice: '{}' (choose from {})",
                               display_names(o), text, quote_list(o.choices));
        }
    }
    const auto bad = [&](const char* kind) {
        return fmt::format("argument {}: invalid {} value: '{}'", display_names(o), kind, text);
    };
    // `member` points to a CliSettings field and M is that field's type. The lambda is
    // instantiated for every alternative of SettingTarget, so `if constexpr` is needed to drop
    // branches that would not compile for the others, such as push_back() on a double.
    return std::visit(
        [&](auto member) -> std::optional<std::string> {
            using M = std::remove_reference_t<decltype(s.*member)>;
            if constexpr (std::is_same_v<M, std::string>) {
                s.*member = text;
            } else if constexpr (std::is_same_v<M, std::vector<std::string>>) {
                // An empty default adds no element and leaves the list empty; an empty value from
                // the user, as in "--sig-file=", is appended.
                if (!text.empty() || !is_default)
                    (s.*member).push_back(text);
            } else if constexpr (std::is_same_v<M, double>) {
                double v = 0.0;
                if (!parse_number_text(text, v))
                    return bad("float");
                s.*member = v;
            } else if constexpr (std::is_same_v<M, std::optional<double>>) {
                // An empty default gives nullopt, which stays distinct from 0.0; empty text from
                // the user goes to the number parser instead.
                if (is_default && text.empty()) {
                    s.*member = std::nullopt;
                } else {
                    double v = 0.0;
                    if (!parse_number_text(text, v))
                        return bad("float");
                    s.*member = v;
                }
            } else if constexpr (std::is_same_v<M, long long>) {
                auto v = parse_signed_integer(text);
                if (!v)
                    return bad("int");
                s.*member = *v;
            } else {
                return fmt::format("argument {}: takes no value", display_names(o));
            }
            return std::nullopt;
        },
        o.target);
}

void store_flag(const OptionSpec& o, CliSettings& s) {
    std::visit(
        [&](auto member) {
            using M = std::remove_reference_t<decltype(s.*member)>;
            if constexpr (std::is_same_v<M, bool> || std::is_same_v<M, std::optional<bool>>) {
                s.*member = o.flag_value;
            }
        },
        o.target);
}

// Exact name or alias first; otherwise every switch that the prefix starts,
// which is ambiguous only when they are different switches.
struct Lookup {
    // Null when nothing matched and also when the prefix is ambiguous; `candidates` tells the two
    // apart. An exact match leaves `candidates` empty.
    const OptionSpec* option = nullptr;
    std::vector<std::string_view> candidates;
};

Lookup find_option(std::string_view word) {
    Lookup r;
    for (const auto& o : option_table()) {
        if (o.name == word || (!o.alias.empty() && o.alias == word)) {
            r.option = &o;
            return r;
        }
    }
    // Prefixes need at least one character after "--", since a bare "--" starts every name in the
    // table.
    if (word.size() < 3 || word.substr(0, 2) != "--")
        return r;
    const OptionSpec* first = nullptr;
    bool ambiguous = false;
    for (const auto& o : option_table()) {
        for (std::string_view n : {o.name, o.alias}) {
            if (n.empty() || n.substr(0, word.size()) != word)
                continue;
            r.candidates.push_back(n);
            // Rows are compared by address, so a name and an alias of one row that share the
            // prefix are no conflict. "--str" yields --strict-tls alone, but "--sta" meets
            // --stall-timeout, --status-interval and --start-mhz and leaves `option` null.
            if (first == nullptr) {
                first = &o;
            } else if (first != &o) {
                ambiguous = true;
            }
        }
    }
    if (!ambiguous)
        r.option = first;
    return r;
}

}  // namespace

std::string CliSettings::effective_compute_mode() const {
    if (cpu)
        return "cpu";
    if (gpu)
        return "gpu";
    return compute;
}

EnvironmentDefaults read_environment_defaults() {
    EnvironmentDefaults env;
    if (const char* v = std::getenv("ORVANE_COMPUTE")) {
        const std::string mode = ascii_lower(trim_copy(v));
        if (mode == "auto" || mode == "gpu" || mode == "cpu")
            env.compute = mode;
    }
    // Text that is not a decimal integer cannot be a core count; it counts
    // as absent (0, all cores) rather than failing the whole command line.
    if (const char* v = std::getenv("ORVANE_CPU_CORES")) {
        if (auto n = parse_signed_integer(v))
            env.cpu_cores = *n;
    }
    // The first variable that is set and not empty wins; an empty one is passed over in favour of
    // the next name.
    for (const char* name :
         {"ORVANE_UPSTREAM_PASSWORD", "ORVANE_LOGIN_PASSWORD", "TESSARY_LOGIN_PASSWORD"}) {
        const char* v = std::getenv(name);
        if (v != nullptr && *v != '\0') {
            env.upstream_password = v;
            break;
        }
    }
    return env;
}

CliSettings default_settings(const EnvironmentDefaults& env) {
    CliSettings s;
    for (const auto& o : option_table()) {
        // Flags get no default from the table: theirs is the member initializer in CliSettings,
        // and flag_value is what the switch stores when given. Peak centering is on by default
        // because `peak_center` starts true.
        if (o.is_flag)
            continue;
        switch (o.env_default) {
            case EnvDefault::ComputeMode:
                s.compute = env.compute;
                break;
            case EnvDefault::CpuCores:
                s.cpu_cores = env.cpu_cores;
                break;
            case EnvDefault::UpstreamPassword:
                s.upstream_password = env.upstream_password;
                break;
            case EnvDefault::None:
                // Rows with an env_default don't get here, so their default_text is not applied.
                // The returned error is not looked at, which makes it a rule that each
                // default_text parses as its field's type.
                store_value(o, std::string(o.default_text), s, true);
                break;
        }
    }
    return s;
}

std::string usage_line(const std::string& prog) {
    return fmt::format(
        "usage: {} [-h] [--check-deps] [--self-test] [--config CONFIG] [options ...]", prog);
}

std::string help_text(const std::string& prog) {
    const auto metavar = [](const OptionSpec& o) -> std::string {
        if (o.is_flag)
            return {};
        // A list with an empty first choice is not printed in braces; --tls-mode, which has one,
        // shows TLS_MODE instead, the same way --lna shows LNA.
        if (!o.choices.empty() && o.choices.front() != "") {
            std::string m = "{";
            for (std::size_t i = 0; i < o.choices.size(); ++i)
                m += (i ? "," : "") + std::string(o.choices[i]);
            return " " + m + "}";
        }
        std::string m(o.name.substr(2));
        for (char& c : m)
            c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return " " + m;
    };
    const auto entry = [&](const std::string& invocation, std::string_view help) {
        constexpr std::size_t kHelpColumn = 24;
        std::string line = "  " + invocation;
        // Help text shares the line if the invocation has at most 20 characters. "--log-dir
        // LOG_DIR" has 17 and gets 5 spaces; "--start-mhz START_MHZ" has 21, so its help moves to
        // the next line.
        if (line.size() + 2 <= kHelpColumn) {
            line.append(kHelpColumn - line.size(), ' ');
        } else {
            line += "\n" + std::string(kHelpColumn, ' ');
        }
        return line + std::string(help) + "\n";
    };
    const auto invocation = [&](const OptionSpec& o) {
        const std::string mv = metavar(o);
        std::string inv = std::string(o.name) + mv;
        if (!o.alias.empty())
            inv += ", " + std::string(o.alias) + mv;
        return inv;
    };

    std::string out = usage_line(prog) + "\n\nOrvane-Client V3\n\noptions:\n";
    out += entry("-h, --help", "show this help message and exit");
    for (const auto& o : option_table()) {
        if (o.group.empty())
            out += entry(invocation(o), o.help);
    }
    // A row whose group is neither empty nor among option_groups() would appear in no section.
    for (std::string_view group : option_groups()) {
        out += "\n" + std::string(group) + ":\n";
        for (const auto& o : option_table()) {
            if (o.group == group)
                out += entry(invocation(o), o.help);
        }
    }
    return out;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, const std::string& prog,
                                const EnvironmentDefaults& env) {
    ParseOutcome result;
    result.settings = default_settings(env);
    // Returns a copy of `result`, whose settings may be partly filled by then, so `kind` has to be
    // checked before they are used.
    const auto error = [&](const std::string& message) {
        result.kind = ParseOutcome::Kind::Error;
        result.text = fmt::format("{}\n{}: error: {}\n", usage_line(prog), prog, message);
        return result;
    };

    // First pass: classify every argument, as an ambiguous prefix is an error
    // wherever it stands.
    struct Item {
        const OptionSpec* option = nullptr;
        bool is_help = false;
        std::optional<std::string> inline_value;
        std::string raw;
    };
    std::vector<Item> items;
    // Decides whether the next argument may serve as a value. A lone "-", an empty string, a
    // negative number or text with a space may; "-x" may not.
    const auto is_option_like = [](const std::string& a) {
        return a.size() > 1 && a[0] == '-' && !looks_like_negative_number(a) &&
               a.find(' ') == std::string::npos;
    };
    for (const auto& a : args) {
        Item it;
        it.raw = a;
        if (a == "-h") {
            it.is_help = true;
        } else if (a.size() > 2 && a.rfind("--", 0) == 0) {
            const std::size_t eq = a.find('=');
            const std::string word = a.substr(0, eq);
            if (eq != std::string::npos)
                it.inline_value = a.substr(eq + 1);
            Lookup lk = find_option(word);
            // --help is a switch of the table too, so its prefixes compete.
            const bool help_prefix =
                word.size() > 2 && std::string_view("--help").substr(0, word.size()) == word;
            // "--hel" means help, as no table row starts with it, while "--he" also fits
            // --headless and is reported as ambiguous. "--help" spelled out wins regardless.
            if (help_prefix && (word == "--help" || (!lk.option && lk.candidates.empty()))) {
                it.is_help = true;
            } else if (help_prefix || (!lk.option && lk.candidates.size() > 1)) {
                std::string names = help_prefix ? "--help" : "";
                for (auto c : lk.candidates)
                    names += (names.empty() ? "" : ", ") + std::string(c);
                return error(fmt::format("ambiguous option: {} could match {}", word, names));
            } else {
                it.option = lk.option;
            }
        }
        items.push_back(std::move(it));
    }

    std::vector<std::string> unrecognized;
    std::vector<const OptionSpec*> seen;
    // Items run left to right and the first stop decides the outcome: "--lna --help" is an error
    // for the missing value, "--help --lna" shows help. Unknown words are only collected, which
    // lets a later --help still win.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const Item& it = items[i];
        if (it.is_help) {
            result.kind = ParseOutcome::Kind::Help;
            result.text = help_text(prog);
            return result;
        }
        if (!it.option) {
            unrecognized.push_back(it.raw);
            continue;
        }
        const OptionSpec& o = *it.option;
        if (!o.exclusive_with.empty()) {
            for (const OptionSpec* prev : seen) {
                // Compares the row's name, so an alias counts too, and repeating one switch is
                // allowed. Only earlier rows are checked, which is why both rows of a pair must
                // name each other.
                if (prev->name == o.exclusive_with) {
                    return error(fmt::format("argument {}: not allowed with argument {}",
                                             display_names(o), display_names(*prev)));
                }
            }
        }
        seen.push_back(&o);
        if (o.is_flag) {
            if (it.inline_value) {
                return error(fmt::format("argument {}: ignored explicit argument '{}'",
                                         display_names(o), o.secret ? "***" : *it.inline_value));
            }
            store_flag(o, result.settings);
            continue;
        }
        std::string value;
        if (it.inline_value) {
            value = *it.inline_value;
        } else if (i + 1 < items.size() && !items[i + 1].is_help &&
                   !is_option_like(items[i + 1].raw)) {
            value = items[++i].raw;
        } else {
            return error(fmt::format("argument {}: expected one argument", display_names(o)));
        }
        if (auto err = store_value(o, value, result.settings, false))
            return error(*err);
    }
    if (!unrecognized.empty()) {
        std::string joined;
        for (const auto& u : unrecognized)
            joined += (joined.empty() ? "" : " ") + u;
        return error("unrecognized arguments: " + joined);
    }
    return result;
}

}  // namespace orvane::options
