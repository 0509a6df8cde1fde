// Standard-library templates that many test files use, instantiated once (extern_templates.cpp)
// instead of in each: std::regex alone makes about half a megabyte of code, and with the
// sanitizers about two thirds of the compile time, in every file that builds or matches one.
// The test framework's precompiled header includes this file, so each test file sees these
// declarations and leaves the instantiation to test_support.
#pragma once

#include <map>
#include <regex>
#include <string>
#include <utility>
#include <vector>

// std::string itself: since C++20 the library no longer declares its own instantiation extern
// (every member became constexpr), so without this each test file compiles every member it
// uses, about a tenth of all the test files' code. The same for the containers of strings and
// numbers that most test files fill.
extern template class std::basic_string<char>;
extern template class std::vector<std::string>;
extern template class std::vector<std::pair<std::string, std::string>>;
extern template class std::vector<int>;
extern template class std::map<std::string, std::string>;

// The compiler and matcher behind std::regex on std::string (regex_search, regex_match and
// sregex_iterator over a string); matching over other iterators still instantiates its own.
extern template class std::regex_traits<char>;
extern template class std::basic_regex<char>;
extern template class std::__detail::_Scanner<char>;
extern template class std::__detail::_Compiler<std::regex_traits<char>>;
extern template class std::__detail::_StateSeq<std::regex_traits<char>>;
extern template class std::__detail::_NFA<std::regex_traits<char>>;
extern template bool std::__detail::__regex_algo_impl<
    std::string::const_iterator, std::allocator<std::ssub_match>, char, std::regex_traits<char>>(
    std::string::const_iterator, std::string::const_iterator, std::smatch&, std::regex const&,
    std::regex_constants::match_flag_type, std::__detail::_RegexExecutorPolicy, bool);
extern template class std::match_results<std::string::const_iterator>;
extern template class std::regex_iterator<std::string::const_iterator>;
