// skill_config
