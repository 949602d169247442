/*
 * Declares the one entry point that main calls.
 */
#pragma once

namespace zelvorn {
int main_entry(int argc, char** argv);
}
