#include "tarnoli/modules/system_apps/app_scanner/desktop_exec.h"

namespace tarnoli::system_apps::app_scanner {
namespace {

bool exec_is_separator(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

// Inside double quotes a backslash escapes only these; before anything else it is literal.
bool exec_quoted_escape(char c) {
  return c == '"' || c == '`' || c == '$' || c == '\\';
}

}  // namespace

orblib::Result<std::vector<std::string>> split_exec(std::string_view exec,
                                                    const ExecFields& fields) {
  std::vector<std::string> argv;
  std::string arg;
  bool in_arg = false;     // some character (or a pair of quotes) began an argument
  bool only_codes = true;  // nothing but dropped field codes so far
  bool had_code = false;
  bool quoted = false;
  // The argument's source text was exactly "%i" (unquoted): it becomes two arguments.
  bool whole_icon = false;

  auto finish = [&] {
    if (!in_arg) return;
    if (whole_icon) {
      if (!fields.icon.empty()) {
        argv.emplace_back("--icon");
        argv.emplace_back(fields.icon);
      }
    } else if (!(had_code && only_codes && arg.empty())) {
      argv.push_back(std::move(arg));
    }
    arg.clear();
    in_arg = false;
    only_codes = true;
    had_code = false;
    whole_icon = false;
  };

  for (size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (!quoted && exec_is_separator(c)) {
      finish();
      continue;
    }
    const bool starting = !in_arg;
    in_arg = true;
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == '\\') {
      if (i + 1 == exec.size()) {
        if (quoted) break;  // reported below as the unterminated quote
        return orblib::make_error("trailing backslash");
      }
      const char next = exec[i + 1];
      if (!quoted || exec_quoted_escape(next)) {
        arg += next;
        ++i;
      } else {
        arg += c;
      }
      only_codes = false;
      continue;
    }
    if (c != '%') {
      arg += c;
      only_codes = false;
      continue;
    }
    if (i + 1 == exec.size()) return orblib::make_error("field code cut off at the end");
    const char code = exec[++i];
    switch (code) {
      case 'f':
      case 'F':
      case 'u':
      case 'U':
      case 'd':
      case 'D':
      case 'n':
      case 'N':
      case 'v':
      case 'm':
        had_code = true;
        break;
      case 'i': {
        const bool alone =
            starting && !quoted && (i + 1 == exec.size() || exec_is_separator(exec[i + 1]));
        if (alone) {
          whole_icon = true;
        } else {
          had_code = true;  // not a whole argument: it expands to nothing
        }
        break;
      }
      case 'c':
        arg += fields.name;
        only_codes = false;
        break;
      case 'k':
        arg += fields.entry_path;
        only_codes = false;
        break;
      case '%':
        arg += '%';
        only_codes = false;
        break;
      default:
        return orblib::make_error("unknown field code %{}", code);
    }
  }
  if (quoted) return orblib::make_error("unterminated quote");
  finish();
  return argv;
}

}  // namespace tarnoli::system_apps::app_scanner
