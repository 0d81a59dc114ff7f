$ErrorActionPreference = 'SilentlyContinue'
$ProgressPreference = 'SilentlyContinue'
$WarningPreference = 'SilentlyContinue'
function Stop-Sampler([string]$message) {
    Write-Utf8 ([Console]::OpenStandardError()) ($message + "`r`n")
    exit 1
}

# Logical CPU count: the cached count, else Win32_ComputerSystem's, else the
# runtime's processor count (which the caller does not cache).
$cpuCount = [int64]__QORVEX_CPU_COUNT__
$countFromCim = $cpuCount -gt 0
if ($cpuCount -le 0) {
    $cpuCount = [int64]0
    try {
        $cpuCount = [int64](Get-CimInstance -ClassName Win32_ComputerSystem -ErrorAction Stop).NumberOfLogicalProcessors
    } catch {
        $cpuCount = [int64]0
    }
    $countFromCim = $cpuCount -gt 0
}
if ($cpuCount -le 0) {
    $cpuCount = [int64][Environment]::ProcessorCount
    $countFromCim = $false
}
if ($cpuCount -le 0) { Stop-Sampler 'failed to determine the Windows host logical CPU count' }

$names = @{}
foreach ($process in @(Get-Process)) { $names[[int64]$process.Id] = [string]$process.ProcessName }

try {
    $instances = @(Get-CimInstance -ClassName Win32_PerfRawData_PerfProc_Process -ErrorAction Stop)
} catch {
    Stop-Sampler ([string]$_.Exception.Message)
}
$timestamp = [uint64]0
foreach ($instance in $instances) {
    if ([string]$instance.Name -ceq '_Total') { $timestamp = [uint64]$instance.Timestamp_Sys100NS }
}
if ($timestamp -eq 0) { Stop-Sampler 'Windows process counter timestamp unavailable' }

$processes = New-Object 'System.Collections.Generic.List[object]'
foreach ($instance in $instances) {
    $processId = [uint32]$instance.IDProcess
    if ([string]$instance.Name -ceq '_Total' -or $processId -eq 0) { continue }
    if ($null -eq $instance.PercentProcessorTime -or $null -eq $instance.ElapsedTime -or
        $null -eq $instance.WorkingSet -or [uint64]$instance.Timestamp_Sys100NS -ne $timestamp) {
        Stop-Sampler 'Windows process performance counters incomplete'
    }
    # The raw ElapsedTime of a process is its creation time as a FILETIME; cut
    # to whole microseconds it equals the metadata's start_id. Kept in uint64.
    $created = [uint64]$instance.ElapsedTime
    $name = $names[[int64]$processId]
    if ($null -eq $name) { $name = [string]$instance.Name -replace '#[0-9]+$', '' }
    $processes.Add([ordered]@{
        pid = $processId
        name = [string]$name
        start_id = $created - ($created % [uint64]10)
        cpu_time_secs = [double][uint64]$instance.PercentProcessorTime / 10000000.0
        memory_bytes = [uint64]$instance.WorkingSet
    })
}

$interopSource = @'
