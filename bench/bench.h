#pragma once

// The digest benchmark writes its test files once per run; main removes them at exit.
void remove_digest_test_files();
