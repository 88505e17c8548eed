// A library for the dynamic-library tests, built twice under two names; each answers its own
// number so a test can tell which one a symbol came from.

extern "C" __attribute__((visibility("default"))) int qov_fixture_value() {
  return QOV_FIXTURE_VALUE;
}
