"""KELVRA Code - Native AI coding agent library for Python."""

from typing import Any, final

@final
class Agent:
    """AI coding agent. Create with `Agent.create()`, then call `agent.session()`."""

    @staticmethod
    def create(config_source: str) -> Agent:
        """Create an Agent from a config file path or inline HCL string."""
    def session(
        self,
        workspace: str,
        options: Any | None = None,
        model: str | None = None,
        builtin_skills: bool | None = None,
        skill_dirs: list[str] | tuple[str, ...] | None = None,
        agent_dirs: list[str] | tuple[str, ...] | None = None,
        queue_config: Any | None = None,
        permissive: bool | None = None,
        planning: bool | None = None,
        goal_tracking: bool | None = None,
        max_parse_retries: int | None = None,
        tool_timeout_ms: int | None = None,
        circuit_breaker_threshold: int | None = None,
    ) -> Session:
        """Bind to a workspace directory, returning a Session."""
    def refresh_mcp_tools(self) -> None:
        """Re-fetch the tool definitions of all connected global MCP servers."""

@final
class Session:
    """Workspace-bound session. All LLM and tool operations happen here."""

    def send(self, prompt: str, history: list[dict[str, Any]] | None = None) -> AgentResult:
        """Send a prompt and wait for the complete response."""
    def cancel(self) -> bool:
        """Cancel the current ongoing operation (send/stream)."""
    def history(self) -> list[dict[str, Any]]:
        """Return the session's conversation history as a list of dicts."""
    def save(self) -> None:
        """Save the session to the configured store."""
    @property
    def session_id(self) -> str:
        """Return the session ID."""
    @property
    def workspace(self) -> str:
        """Return the workspace path."""
    @property
    def init_warning(self) -> str | None:
        """Return any deferred init warning (e.g. memory store failed to initialize)."""
    @property
    def has_memory(self) -> bool:
        """Check if memory is configured for this session."""
    def read_file(self, path: str) -> str:
        """Read a file from the workspace."""
    def bash(self, command: str) -> str:
        """Execute a bash command in the workspace."""
    def glob(self, pattern: str) -> list[str]:
        """Search for files matching a glob pattern."""
    def grep(self, pattern: str) -> str:
        """Search file contents with a regex pattern."""
    def tool(self, name: str, args: dict[str, Any]) -> ToolResult:
        """Execute a tool by name, bypassing the LLM."""
    def run_team(
        self,
        goal: str,
        lead_agent: str = "general",
        worker_agent: str = "general",
        reviewer_agent: str = "general",
        max_steps: int | None = None,
    ) -> ToolResult:
        """Run a goal through the built-in `run_team` tool."""

@final
class AgentResult:
    """Result of a non-streaming agent execution."""

    @property
    def text(self) -> str: ...
    @property
    def tool_calls_count(self) -> int: ...
    @property
    def prompt_tokens(self) -> int: ...
    @property
    def completion_tokens(self) -> int: ...
    @property
    def total_tokens(self) -> int: ...

@final
class ToolResult:
    """Result of a direct tool execution (no LLM)."""

    @property
    def name(self) -> str: ...
    @property
    def output(self) -> str: ...
    @property
    def exit_code(self) -> int: ...

@final
class SkillInfo:
    """Metadata about a built-in skill."""

    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def kind(self) -> str: ...

def builtin_skills() -> list[SkillInfo]:
    """Return a list of built-in skills compiled into the library.

    Each entry is a SkillInfo with the skill's name, description and kind.
    """
