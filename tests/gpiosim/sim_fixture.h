// A private simulated chip per test: a state file in a fresh temporary
// directory, named to the simulator through GPIOSIM_STATE.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "gpiosim_control.h"

class sim_fixture : public ::testing::Test {
protected:
	sim_fixture() : dir_(make_dir()), sim(dir_ + "/state") {}

	void SetUp() override { setenv("GPIOSIM_STATE", sim.state_file().c_str(), 1); }

	void TearDown() override
	{
		unsetenv("GPIOSIM_STATE");
		std::error_code ec;
		std::filesystem::remove_all(dir_, ec);
	}

	const std::string &dir() const { return dir_; }

private:
	static std::string make_dir()
	{
		char tmpl[] = "/tmp/gpiosim-test.XXXXXX";
		const char *made = mkdtemp(tmpl);
		if (!made)
			throw std::runtime_error("mkdtemp failed");
		return made;
	}

	std::string dir_;

protected:
	gpiosim::control sim;
};
