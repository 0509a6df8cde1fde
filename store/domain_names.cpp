#include "store/domain_names.h"

#include "store/schema.h"

std::map<int, std::vector<int>> domain_accounts;

str id_text(int id) { return str(id, 0); }

static bool is_lower_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool is_valid_domain_name(str const& name) {
  int32_t n = name.length();
  if (n == 0) return false;
  char const* p = name.data();
  for (int32_t i = 0; i < n; i++) {
    char c = p[i];
    if (is_lower_or_digit(c)) continue;
    if (i == 0) return false;
    if (c == '.' && p[i - 1] != '.') continue;
    if (c == '-' && i + 1 < n && p[i - 1] != '.' && p[i + 1] != '.') continue;
    return false;
  }
  return true;
}

bool is_plain_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
         c == '+' || c == '-' || c == '.' || c == '_';
}

int domain_of_alias(str const& name) {
  int row = domain_alias.find("name", name.to_lower());
  return row == 0 ? 0 : domain_alias.get_int(row, "domain");
}

int find_domain(str const& name) {
  int d = domain_of_alias(name);
  return d != 0 ? d : domain_of_alias(str("localhost"));
}

str domain_alias_names(int domain_id) {
  std::vector<str> names;
  for (int row : domain_alias.select(str("domain"), id_text(domain_id), no_limit, 0, false))
    names.push_back(domain_alias.get(row, "name"));
  str out;
  for (auto const& name : names) {
    if (!out.is_empty()) out += ' ';
    out += name;
  }
  return out;
}

void build_domain_accounts(std::vector<int>& out, int domain_id) {
  std::map<str, int> by_name;
  for (int row : user_alias.select(str("domain"), id_text(domain_id), no_limit, 0, false))
    by_name[user_alias.get(row, "name")] = row;  // ascending ids: the later one wins
  out.clear();
  out.reserve(by_name.size());
  for (auto const& entry : by_name) out.push_back(entry.second);
}

void refresh_domain_accounts(int domain_id) { build_domain_accounts(domain_accounts[domain_id], domain_id); }
