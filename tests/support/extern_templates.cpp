// The one instantiation of the templates that extern_templates.h declares for the tests.
#include "support/extern_templates.h"

// Makes the compiler generate the members of each listed string, container and regex template in
// this one object file. Code that sees the matching extern declarations only refers to them, and
// the linker resolves those references here. The two lists must stay in step: an extern
// declaration without its definition can leave a test program unlinkable.
template class std::basic_string<char>;
template class std::vector<std::string>;
template class std::vector<std::pair<std::string, std::string>>;
template class std::vector<int>;
template class std::map<std::string, std::string>;

template class std::regex_traits<char>;
template class std::basic_regex<char>;
template class std::__detail::_Scanner<char>;
template class std::__detail::_Compiler<std::regex_traits<char>>;
template class std::__detail::_StateSeq<std::regex_traits<char>>;
template class std::__detail::_NFA<std::regex_traits<char>>;
template bool std::__detail::__regex_algo_impl<
    std::string::const_iterator, std::allocator<std::ssub_match>, char, std::regex_traits<char>>(
    std::string::const_iterator, std::string::const_iterator, std::smatch&, std::regex const&,
    std::regex_constants::match_flag_type, std::__detail::_RegexExecutorPolicy, bool);
template class std::match_results<std::string::const_iterator>;
template class std::regex_iterator<std::string::const_iterator>;
