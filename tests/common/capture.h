// Standard output of an in-process call, as bytes.
#pragma once

#include <functional>
#include <string>

std::string capture_stdout(const std::function<void()>& call);
