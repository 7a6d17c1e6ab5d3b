// The enumerations by which a component describes itself and its timers to
// the controller. Their values are fixed: traces and the controller's
// scheduling order depend on them (sinks run before sources before filters
// because Sink < Source < Filter).
#pragma once

#include <cstdint>

enum class ComponentCategory : int32_t { Sink = 1, Source = 2, Filter = 3 };

enum class ComponentRole : int32_t { Root = 1, Dependent = 2 };

// What a component does once its parent has gone (its error out-port is no
// longer linked): end at once, or linger while it still has work.
enum class OrphanMode : int32_t { Default = 0, ExitImmediately = 1, LingerWithInput = 2 };

// A Soft timer only wakes a component that also waits for something else;
// a Hard timer counts as pending work by itself.
enum class TimerType : int32_t { Soft = 1, Hard = 2 };
