// bench_api_get token <endpoint> <user> <password>
//     prints an access token and the user's UUID, one per line
// bench_api_get run <endpoint> <token> <uuid> <count>
//     fetches /v1/iam/users/<uuid> <count> times through one API client
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "api/entities.hpp"

using namespace zelvorn;

int main(int argc, char** argv) {
  try {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "token" && argc == 5) {
      cli::AuthData auth;
      auth.endpoint = argv[2];
      auth.username = argv[3];
      auth.password = argv[4];
      auto client = api::get_user_api_client(auth);
      auto me = client.me();
      auto* iam = dynamic_cast<api::CoreIamAuthenticator*>(client.authenticator().get());
      std::printf("%s\n%s\n", iam->access_token()->c_str(), me["user"]["uuid"].get<std::string>().c_str());
      return 0;
    }
    if (mode == "run" && argc == 6) {
      cli::AuthData auth;
      auth.endpoint = argv[2];
      auth.access_token = argv[3];
      auto client = api::get_user_api_client(auth);
      int count = std::atoi(argv[5]);
      std::size_t bytes = 0;
      for (int i = 0; i < count; ++i) bytes += client.get("/v1/iam/users/", argv[4]).size();
      return bytes > 0 ? 0 : 1;
    }
    std::fprintf(stderr, "usage: bench_api_get token <endpoint> <user> <password> | run <endpoint> <token> <uuid> <count>\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_api_get: %s\n", e.what());
    return 1;
  }
}
