// The global settings the media engine reads, by number (core/setting_values.h holds them).
#pragma once

// The media log category.
