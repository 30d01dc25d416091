/*
 * Entry point that passes the arguments to run_server and returns its exit code.
 */
#include "server/ServerApp.h"

int main(int argc, char** argv)
{
    return server::run_server(argc, argv);
}
