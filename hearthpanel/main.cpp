#include "hearthpanel/internal/service/service.hpp"

int main(int argc, char** argv) {
  kit::service::Run(argc, argv, hearthpanel::service::Program, hearthpanel::service::New);
}
