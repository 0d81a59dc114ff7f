$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
try {
    $entries = New-Object 'System.Collections.Generic.List[object]'
    foreach ($process in @(Get-CimInstance -ClassName Win32_Process)) {
        # Creation time in 100-ns units at microsecond precision, kept in
        # uint64; 0 when unknown.
        $startId = [uint64]0
        if ($null -ne $process.CreationDate) {
            try { $startId = [uint64]([datetime]$process.CreationDate).ToFileTimeUtc() } catch { $startId = [uint64]0 }
        }
        $executablePath = $null
        if ($null -ne $process.ExecutablePath) { $executablePath = [string]$process.ExecutablePath }
        $commandLine = $null
        if ($null -ne $process.CommandLine) { $commandLine = [string]$process.CommandLine }
        $entries.Add([ordered]@{
            pid = [uint32]$process.ProcessId
            parent_pid = [uint32]$process.ParentProcessId
            name = [string]$process.Name
            executable_path = $executablePath
            command_line = $commandLine
            start_id = $startId
        })
    }
    $json = ConvertTo-Json -InputObject ([ordered]@{ processes = $entries.ToArray() }) -Compress -Depth 3
} catch {
    Write-Utf8 ([Console]::OpenStandardError()) ([string]$_.Exception.Message + "`r`n")
    exit 1
}
