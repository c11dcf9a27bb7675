/*
 * Runs the panel's service from its defaults and builder function.
 */
#include "hearthpanel/internal/service/service.hpp"

int main() { kit::service::Run(hearthpanel::service::Defaults, hearthpanel::service::New); }
