#include "ChipFixture.h"

std::mutex LinkEvents::mutex;
std::vector<std::pair<int, int>> LinkEvents::events;
