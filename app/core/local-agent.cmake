# local-agent: files are added here by target_sources(tavrine_app_core PRIVATE ...); tests with tavrine_test(... LIBS tavrine_app_core).
