# KELVRA Code configuration
default_model   = "anthropic/claude-sonnet"
max_tool_rounds = 40
skill_dirs      = ["~/.kelvra/skills", "./skills"]

providers {
  name     = "anthropic"
  api_key  = env("ANTHROPIC_API_KEY")   // read at load time
  models {
    id         = "claude-sonnet"
    max_tokens = 8192
  }
  models { id = "claude-haiku" }
}

mcp_servers "files" {
  command = "npx"
  args    = ["-y", "server", "${HOME}/work"]
  env {
    NODE_ENV = "production"
  }
  transport {
    headers { X_Api_Key = "k" }
  }
}

/* prompt */
system_prompt = <<-EOT
  You are careful.
    %{ if x }yes%{ else }no%{ endif }
  EOT
