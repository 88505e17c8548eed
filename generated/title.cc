// The program's translated title when it is built with the sample: the sample's image record under
// the name every translation gives it.

#include "sample_title.h"

extern const GuestImageLayout kGuestImageLayout = sample::kImageLayout;
