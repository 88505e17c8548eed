#pragma once

// The locale exports' constant data (xam_locale.cc), as far as tests and other units ask for it.

#include <cstddef>

namespace qov::kernel::xam {

// The row counts of the five code tables.
struct LocaleTableSizes {
  size_t countries;
  size_t online_countries;
  size_t locales;
  size_t languages;
  size_t online_languages;
};
extern const LocaleTableSizes kLocaleTableSizes;

// How many console countries map to a locale other than 0.
size_t CountriesWithLocale();

}  // namespace qov::kernel::xam
