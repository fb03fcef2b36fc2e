#include "class_runtime/logger.hpp"

Logger* Logger::_instance = nullptr;
