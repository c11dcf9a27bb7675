/*
 * Hands the stub's defaults and its New function to the shared service runner.
 */
#include "tidewatch/internal/service/service.hpp"

int main() { kit::service::Run(tidewatch::service::Defaults, tidewatch::service::New); }
