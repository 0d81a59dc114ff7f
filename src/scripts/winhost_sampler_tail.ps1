'@
try { Add-Type -TypeDefinition $interopSource -IgnoreWarnings -ErrorAction Stop } catch { }

# GetSystemTimes covers only the calling processor group.
$hostCpu = $null
try {
    $groups = [QorvexSystemTimes]::GetActiveProcessorGroupCount()
    if ($groups -eq 1) {
        $idle = [uint64]0
        $kernel = [uint64]0
        $user = [uint64]0
        if ([QorvexSystemTimes]::GetSystemTimes([ref]$idle, [ref]$kernel, [ref]$user)) {
            $hostCpu = [ordered]@{ source = 'system_times'; idle = [uint64]$idle; kernel = [uint64]$kernel; user = [uint64]$user }
        }
    } elseif ($groups -gt 1) {
        $total = Get-CimInstance -ClassName Win32_PerfRawData_PerfOS_Processor -Filter "Name='_Total'" -OperationTimeoutSec 1 -ErrorAction Stop | Select-Object -First 1
        if ($null -ne $total -and $null -ne $total.PercentProcessorTime -and $null -ne $total.Timestamp_Sys100NS) {
            $hostCpu = [ordered]@{ source = 'perf_total'; idle = [uint64]$total.PercentProcessorTime; timestamp = [uint64]$total.Timestamp_Sys100NS }
        }
    }
} catch {
    $hostCpu = $null
}

$hostMemory = $null
try {
    $status = New-Object 'QorvexSystemTimes+MemoryStatus'
    $status.Length = [uint32][System.Runtime.InteropServices.Marshal]::SizeOf($status)
    if ([QorvexSystemTimes]::GlobalMemoryStatusEx([ref]$status)) {
        $hostMemory = [ordered]@{ total_bytes = [uint64]$status.TotalPhys; available_bytes = [uint64]$status.AvailPhys }
    }
} catch {
    $hostMemory = $null
}

$accounting = $null
try {
    $hypervisor = (Get-CimInstance -ClassName Win32_ComputerSystem -ErrorAction Stop).HypervisorPresent
    if ($hypervisor -is [bool]) {
        if ($hypervisor) {
            $accounting = [QorvexSystemTimes]::ReadPartitions()
        } else {
            $accounting = [ordered]@{ kind = 'native' }
        }
    }
} catch {
    $accounting = $null
}

$document = [ordered]@{
    cpu_accounting = $accounting
    host_cpu = $hostCpu
    host_memory = $hostMemory
    logical_cpu_count = [uint32]$cpuCount
    logical_cpu_count_from_cim = [bool]$countFromCim
    processes = $processes.ToArray()
    process_timestamp = $timestamp
}
$json = ConvertTo-Json -InputObject $document -Compress -Depth 3
