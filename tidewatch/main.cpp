#include "tidewatch/internal/service/service.hpp"

int main(int argc, char** argv) {
  kit::service::Run(argc, argv, tidewatch::service::Program, tidewatch::service::New);
}
