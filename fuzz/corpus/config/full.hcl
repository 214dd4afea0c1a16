default_model = "anthropic/claude"
thinking_budget = 1000
storage_backend = "memory"
skill_dirs = ["a"]
providers {
  name = "anthropic"
  api_key = env("HOME")
  models {
    id = "claude"
    reasoning = true
    limit { output = 10 }
    cost { input = 1.5 }
  }
}
memory { prune_policy { max_items = 3 } }
queue { query_max_concurrency = 2 }
search {
  engine { ddg { weight = 2 } }
  health {}
}
default_parser { ocr { dpi = 100 } }
mcp_servers {
  name = "x"
  transport = "stdio"
  command = "c"
  env { A_B = "1" }
}
mcp_servers {
  name = "y"
  transport { type = "http"
    url = "u"
    headers { h = "v" } }
}
