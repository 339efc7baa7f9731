#pragma once
#include "tarnholm/mls/schedule.h"
#include "tarnholm/mls/tree.h"
