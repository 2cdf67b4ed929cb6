/*
 * Builds the JavaScript text that calls a script's function with JSON arguments.
 */
#include "browser_host/page_scripts.h"

namespace qm::browser {

std::string page_script_call(std::string_view function_source, std::initializer_list<Json> arguments) {
  // A trailing semicolon would be a syntax error inside the parentheses.
  while (!function_source.empty() &&
         (function_source.back() == '\n' || function_source.back() == ' ' || function_source.back() == ';')) {
    function_source.remove_suffix(1);
  }
  std::string call = "(";
  call += function_source;
  // The newline keeps a closing line comment in the source from swallowing the parenthesis.
  call += "\n)(";
  bool first = true;
  for (const Json& argument : arguments) {
    if (!first) call += ", ";
    first = false;
    call += dump_json(argument);
  }
  call += ")";
  return call;
}

}  // namespace qm::browser
